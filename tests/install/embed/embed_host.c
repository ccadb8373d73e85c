/* embed_host: links the library target of an add_subdirectory build, starts the library and
 * checks that the three sibling libraries that start-up loads were found beside it.
 * Exit status 0 when they were. */
#include <Korvantis.h>

#include <stdio.h>

int main(void)
{
    if (KV_InitLib(NULL) != 0) {
        printf("embed_host: start-up failed, error %d\n", KV_GetLastError());
        return 1;
    }
    const int error = KV_GetLastError();
    KV_FiniLib();
    printf("embed_host: library started and stopped, sibling libraries %s (last error %d)\n",
           error == KV_ERROR_NONE ? "loaded" : "missing", error);
    return error == KV_ERROR_NONE ? 0 : 1;
}
