'use strict';

function loadAddon() {
  try {
    return require('./tarnel.node');
  } catch (cause) {
    const problem = cause.code === 'MODULE_NOT_FOUND' ? 'is missing' : `cannot be loaded (${cause.message})`;
    throw new Error(
      `The native add-on of tarnel ${problem}. It needs Linux x86-64 and Node.js 20 or later; ` +
        `this is ${process.platform} ${process.arch} with Node.js ${process.versions.node}. ` +
        'Run "make build" in a checkout of Tarnel on this system, then "npm pack" in its npm folder, ' +
        'and install that tarball.',
      { cause },
    );
  }
}

const { Dealer, Router } = loadAddon();

exports.Dealer = Dealer;
exports.Router = Router;
