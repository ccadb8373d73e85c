// RTSP test peer: the npm package rtsp-streaming-server (a relay: producers publish with
// ANNOUNCE/RECORD, clients read with DESCRIBE/SETUP/PLAY over UDP), held to 127.0.0.1.
//   node npm_rtsp_server.js PACKAGE_DIR PUBLISH_PORT CLIENT_PORT RTP_PORT_START RTP_PORT_COUNT
// The package binds every socket to all interfaces; here each TCP listen and UDP bind on a
// numbered port is given the loopback address. Prints "READY" once both ports listen.
'use strict';
const net = require('net');
const dgram = require('dgram');

// Gives every call of proto[method] on a numbered port the loopback address.
function onLoopback(proto, method) {
  const original = proto[method];
  proto[method] = function (port, ...rest) {
    if (typeof port !== 'number') return original.call(this, port, ...rest);
    if (typeof rest[0] === 'string') rest.shift();
    return original.call(this, port, '127.0.0.1', ...rest);
  };
}
onLoopback(net.Server.prototype, 'listen');
onLoopback(dgram.Socket.prototype, 'bind');

const [pkg, publishPort, clientPort, rtpStart, rtpCount] = process.argv.slice(2);
const RtspServer = require(pkg).default;
const server = new RtspServer({
  serverPort: Number(publishPort),
  clientPort: Number(clientPort),
  rtpPortStart: Number(rtpStart),
  rtpPortCount: Number(rtpCount),
});
server.start().then(() => console.log('READY'), (e) => {
  console.error('FAILED', e);
  process.exit(1);
});
process.on('SIGTERM', () => process.exit(0));
