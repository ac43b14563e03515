/*
 * Returns two environment variables as `getenv` gives them, null when unset.
 */
#include <cstdlib>
const char* listed() { return std::getenv("QUILLORY_LISTED"); }
const char* unlisted() { return std::getenv("QUILLORY_UNLISTED"); }
