// Returns 0 with no other effect.
int orv_main_placeholder() { return 0; }
