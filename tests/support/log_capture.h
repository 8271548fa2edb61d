// Collects what the library logs while one lives.
#pragma once

#include <mutex>
#include <string>

namespace zelk_test
{

// Points the error, debug and info loggers at itself and restores the earlier sinks when it ends. The
// loggers are process-wide: only one may live at a time.
class log_capture
{
      public:
	log_capture();
	~log_capture();
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	std::string errors() const;
	std::string debug() const;
	std::string info() const;
	// How often text occurs in the error output.
	int count_errors(const std::string &text) const;
	void clear();

      private:
	static void on_error(const char *text, size_t length);
	static void on_debug(const char *text, size_t length);
	static void on_info(const char *text, size_t length);

	mutable std::mutex mutex_;
	std::string errors_, debug_, info_;
	void *saved_[9];
};

} // namespace zelk_test
