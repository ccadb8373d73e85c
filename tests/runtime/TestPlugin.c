/* A loadable module for the runtime's library tests: one function and one object. */
int kv_test_plugin_value = 42;

int kv_test_plugin_add(int a, int b) { return a + b; }
