/// <reference types="node" />

/**
 * The times are taken as `time >>> 0` takes them: the fraction is dropped and the whole number
 * taken modulo 2 ** 32, so NaN, Infinity and 2 ** 32 are 0 and are not refused. One that comes to
 * 2 ** 31 or more, such as -1, is out of range.
 */
export interface RouterOptions {
  /** Milliseconds without traffic after which a peer is sent a PING. Absent or 0: never. */
  heartbeatInterval?: number;
  /**
   * Milliseconds to wait for the answer to a PING before the connection is dropped.
   * Absent or 0: the interval, and at least 100.
   */
  heartbeatTimeout?: number;
}

export interface DealerOptions extends RouterOptions {
  /**
   * The name by which a Router knows this Dealer over TCP and IPC, at most 255 bytes of UTF-8.
   * Without one the Router makes a name up.
   */
  routingId?: string;
}

/**
 * What both classes can do. An endpoint is `tcp://host:port`, `ipc://path` or `inproc://name`.
 *
 * An argument of the wrong type throws at once. A failed operation rejects with an Error whose
 * `code` is `'GenericFailure'`, and the socket stays usable. A pending call keeps the process
 * alive; an idle socket does not.
 *
 * A call cannot be withdrawn: a `recv` that lost a `Promise.race` to a timer still takes the next
 * message, and resolves with it unread.
 */
declare abstract class Socket {
  /** Accepts peers at `endpoint`. */
  bind(endpoint: string): Promise<void>;

  /**
   * Stops accepting at `endpoint`, which is then free. Existing connections stay.
   * A TCP endpoint is named by its numeric address and port.
   */
  unbind(endpoint: string): Promise<void>;

  /**
   * Over TCP and IPC, resolves at once and keeps connecting, and reconnecting, in the background.
   * An `inproc://` name must be bound already.
   */
  connect(endpoint: string): Promise<void>;

  /** Closes the connection to `endpoint` and stops trying to make one. */
  disconnect(endpoint: string): Promise<void>;

  /**
   * Closes the socket for good and frees its addresses. What is unsent is discarded, and a `send`
   * or `recv` that is waiting rejects with "Socket is closing".
   */
  close(): Promise<void>;
}

/** Sends each message to one of its peers in turn, and receives from all of them. */
export declare class Dealer extends Socket {
  /**
   * The first operation applies the options. If one is out of range, it rejects, and so does every
   * later operation but `close`.
   */
  constructor(options?: DealerOptions | null);

  /**
   * Sends one message of at least one frame. The bytes are copied during the call, and messages
   * leave in call order. Resolves when the socket has taken the message, not when a peer has it.
   * With no peer, 256 messages are queued and further calls wait.
   */
  send(frames: Buffer[]): Promise<void>;

  /** The next message, one Buffer per frame. Calls get messages in call order. */
  recv(): Promise<Buffer[]>;
}

/** Tells its peers apart by identity. */
export declare class Router extends Socket {
  /**
   * The first operation applies the options. If one is out of range, it rejects, and so does every
   * later operation but `close`.
   */
  constructor(options?: RouterOptions | null);

  /**
   * Sends `[identity, ...frames]` to the peer with that identity. The bytes are copied during the
   * call, and messages leave in call order. A message that cannot be routed is dropped, and the
   * call still resolves.
   */
  send(frames: Buffer[]): Promise<void>;

  /** The next message as `[identity, ...frames]`. Calls get messages in call order. */
  recv(): Promise<Buffer[]>;
}

export {};
