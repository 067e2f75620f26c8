// Replaced by the host library sources.
