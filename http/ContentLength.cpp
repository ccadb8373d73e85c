/*
 * Turns the text of a length header into a non-negative number with a strict digit parser, behind
 * a wrapper that first rules out chunked answers.
 */
#include "http/ContentLength.h"

#include "http/HttpClient.h"

bool ReadContentLength(const char* text, int64_t* length)
{
    if (text == nullptr || length == nullptr)
        return false;
    while (*text == ' ' || *text == '\t')
        ++text;
    if (*text < '0' || *text > '9')
        return false;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const int digit = *text - '0';
        // Tested before the multiplication: after 922337203685477580 a digit 7 still fits, while
        // for 8 the bound drops to 922337203685477579 and the text is refused.
        if (value > (INT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    while (*text == ' ' || *text == '\t')
        ++text;
    if (*text != '\0')
        return false;
    *length = value;
    return true;
}

bool GetContentLength(const CHttpclient& client, int64_t* length)
{
    if (client.ResponseIsChunked())
        return false;
    return ReadContentLength(client.GetHeader("Content-Length"), length);
}
