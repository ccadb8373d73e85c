// Device status words: the "ResponseStatus" element of a device answer body and the numeric
// codes that the library stores as its last error.
#pragma once

// The device status code of an answer body: the code of the "subStatusCode" word (exact
// match, letter case included), replaced by the number in "Extensions"/"detailedStatusCode"
// when that element has a text. 0 when the body holds none, is not XML, is empty or NULL.
int ParseResponseStatus(const char* xml);

// The code of one status word (exact, whole-text match); 0 for an unknown word or NULL.
int DeviceStatusWordCode(const char* word);
