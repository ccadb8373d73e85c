// RTSP test peer: the npm package rtsp-streaming-server (a relay: producers publish with
// ANNOUNCE/RECORD, clients read with DESCRIBE/SETUP/PLAY over UDP), held to 127.0.0.1.
//   node npm_rtsp_server.js PACKAGE_DIR PUBLISH_PORT CLIENT_PORT RTP_PORT_START RTP_PORT_COUNT
// The package binds every socket to all interfaces; here each TCP listen and UDP bind on a
// numbered port is given the loopback address. Prints "READY" once both ports listen.
'use strict';
const net = require('net');
const dgram = require('dgram');

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (port, ...rest) {
  if (typeof port === 'number') {
    if (typeof rest[0] === 'string') rest.shift();
    return listen.call(this, port, '127.0.0.1', ...rest);
  }
  return listen.call(this, port, ...rest);
};
const bind = dgram.Socket.prototype.bind;
dgram.Socket.prototype.bind = function (port, ...rest) {
  if (typeof port === 'number') {
    if (typeof rest[0] === 'string') rest.shift();
    return bind.call(this, port, '127.0.0.1', ...rest);
  }
  return bind.call(this, port, ...rest);
};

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
