/* Test-control interface of our libRemuxel.so stand-in. The adapter never binds these; tests
 * reach them with dlsym on the loaded stand-in. Names are given without the "RMXL_" prefix. */
#ifndef REMUXEL_TEST_H
#define REMUXEL_TEST_H

#define REMUXEL_TEST_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Every call succeeds again and the counters are cleared (live handles stay). */
REMUXEL_TEST_API void RemuxelTest_Reset(void);
/* The next `times` calls of the function fail (-1: every call; 0: clears) with `answer`. */
REMUXEL_TEST_API void RemuxelTest_FailCall(const char* name, int answer, int times);
/* Closes (closed 1: calls of the function wait inside it) or opens the function's gate; waits
 * up to ms for a call to wait at it (1 when one does). Reset opens every gate. */
REMUXEL_TEST_API void RemuxelTest_SetGate(const char* name, int closed);
REMUXEL_TEST_API int RemuxelTest_WaitAtGate(const char* name, int ms);
/* Calls of the function so far (successful or not). */
REMUXEL_TEST_API int RemuxelTest_CallCount(const char* name);
/* Handles created and not yet released. */
REMUXEL_TEST_API int RemuxelTest_LiveHandles(void);
/* Output callbacks made so far (all handles). */
REMUXEL_TEST_API int RemuxelTest_OutputCalls(void);
/* The target type and file name of the last RMXL_Create / RMXL_Start / RMXL_ManualSwitch
 * ("(null)" when none); the file name is cut to size. */
REMUXEL_TEST_API int RemuxelTest_GetLastTargetType(void);
REMUXEL_TEST_API void RemuxelTest_GetLastFile(char* out, int size);

#ifdef __cplusplus
}
#endif

#endif /* REMUXEL_TEST_H */
