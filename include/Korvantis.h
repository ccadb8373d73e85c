/* Korvantis: the public interface of libKorvantis.so. C-compatible. */
#ifndef KORVANTIS_H
#define KORVANTIS_H

#if defined(_WIN32)
#define KV_API __declspec(dllexport)
#define KV_CALLBACK __stdcall
#else
#define KV_API __attribute__((visibility("default")))
#define KV_CALLBACK
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* KORVANTIS_H */
