// A fixture of the wording check: each line below branches on an error's words.
bool is_exists_error(const Error& error) { return error.text() == os_error_text(EEXIST); }
bool is_locked(std::string_view text) { return text.find(passing) != std::string_view::npos; }
bool too_large(const Result<int>& r) { return r.error() == kBodyTooLarge; }
Status plain() { return fail(Error::busy("database is locked")); }
