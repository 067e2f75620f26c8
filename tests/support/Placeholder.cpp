// Replaced by the test support sources.
