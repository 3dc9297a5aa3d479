// (test support library)
