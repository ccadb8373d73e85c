// The stream data callback: the one path by which both stream transports hand the stream head,
// media data, exceptions, time-outs and the end of a stream to the stream object.
//   type:  STREAM_DATA 0, STREAM_EXCEPTION 1, STREAM_TIMEOUT 2, STREAM_CLOSED 3
//   state: 1 or 2, the transport's phase (data blocks are state 2, an in-band head state 1)
//   data, length: the block for STREAM_DATA, valid only during the call; NULL and 0 otherwise
#pragma once

enum { STREAM_DATA = 0, STREAM_EXCEPTION = 1, STREAM_TIMEOUT = 2, STREAM_CLOSED = 3 };

typedef int (*STREAM_DATA_CALLBACK)(int type, int state, unsigned char* data, int length, void* user);
