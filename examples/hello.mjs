import { Dealer, Router } from '../npm/index.js'; // Once installed: from 'tarnel'

const router = new Router();
const dealer = new Dealer({ routingId: 'ada' });
await router.bind('tcp://127.0.0.1:5555');
await dealer.connect('tcp://127.0.0.1:5555');
await dealer.send([Buffer.from('hello')]);
const [who, text] = await router.recv();
await router.send([who, Buffer.from(`${text}, ${who}`)]);
console.log(String(await dealer.recv())); // hello, ada
await Promise.all([dealer.close(), router.close()]);
