// The host of a stream URL replaced by the numeric text of its address, so that every later
// step talks to an address and never sees a host name.
#pragma once

#include <cstddef>
#include <string>

// url already begins with a scheme prefix of prefixLen characters (the caller checked which).
// The host begins after the URL's first '@', else right after the prefix; a bracketed host
// ("[...]") keeps its brackets and an IPv6 address gets them. The host text ends at the first
// ':' or '/' after it (at the ']' when bracketed) and holds at most 511 characters. An embedded
// copy of the host after "/mavrolent://" or "dvrhp=" is replaced too. The first resolved
// address other than "::1" is used (none: the host becomes empty).
// false when the host is not delimited, does not resolve or the result does not fit capacity
// bytes with its terminating zero. hostText (may be NULL) receives the host text that was
// resolved, for a TLS check against the name.
bool ResolveURLHostAfterPrefix(const char* url, size_t prefixLen, char* out, size_t capacity,
                               std::string* hostText = nullptr);
