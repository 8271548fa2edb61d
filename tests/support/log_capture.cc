/*
 * Redirects the error, debug and info loggers into three strings for as long as a capture lives.
 * The sinks are static functions that receive only text, so they find the living capture through
 * the file-level pointer active. The constructor sets that pointer before it installs the sinks,
 * and the destructor clears it only once the earlier sinks are back. Sinks append and readers copy
 * under the same mutex, so other threads may log while a test reads.
 */
#include "log_capture.h"

#include "zelk.h"

#include <gtest/gtest.h>

namespace zelk_test
{

namespace
{

log_capture *active;

} // namespace

log_capture::log_capture()
{
	EXPECT_EQ(active, nullptr) << "only one log capture at a time";
	active = this;
	zelk_logger *loggers[3] = {zelk_get_logger(ZELK_LOGGER_ERROR), zelk_get_logger(ZELK_LOGGER_DEBUG),
	                           zelk_get_logger(ZELK_LOGGER_INFO)};
	for (int i = 0; i < 3; i++) {
		// Three slots per logger: function, stream, file. The debug logger (i = 1) uses slots 3, 4
		// and 5.
		saved_[i * 3] = reinterpret_cast<void *>(zelk_logger_get_func(loggers[i]));
		saved_[i * 3 + 1] = zelk_logger_get_stream(loggers[i]);
		saved_[i * 3 + 2] = const_cast<char *>(zelk_logger_get_file(loggers[i]));
	}
	zelk_logger_set_func(loggers[0], on_error);
	zelk_logger_set_func(loggers[1], on_debug);
	zelk_logger_set_func(loggers[2], on_info);
}

log_capture::~log_capture()
{
	zelk_logger *loggers[3] = {zelk_get_logger(ZELK_LOGGER_ERROR), zelk_get_logger(ZELK_LOGGER_DEBUG),
	                           zelk_get_logger(ZELK_LOGGER_INFO)};
	for (int i = 0; i < 3; i++) {
		// Takes the capture's function off even when no earlier sink was saved, so no logger keeps
		// calling into a dead object.
		zelk_logger_set_func(loggers[i], nullptr);
		// One sink is put back per logger: a function goes before a stream, a stream before a file
		// name.
		if (saved_[i * 3])
			zelk_logger_set_func(loggers[i], reinterpret_cast<zelk_logger_func>(saved_[i * 3]));
		else if (saved_[i * 3 + 1])
			zelk_logger_set_stream(loggers[i], static_cast<FILE *>(saved_[i * 3 + 1]));
		else if (saved_[i * 3 + 2])
			zelk_logger_set_file(loggers[i], static_cast<const char *>(saved_[i * 3 + 2]));
	}
	// Last, because the sinks dereference active without checking it.
	active = nullptr;
}

void log_capture::on_error(const char *text, size_t length)
{
	std::lock_guard<std::mutex> lock(active->mutex_);
	active->errors_.append(text, length);
}

void log_capture::on_debug(const char *text, size_t length)
{
	std::lock_guard<std::mutex> lock(active->mutex_);
	active->debug_.append(text, length);
}

void log_capture::on_info(const char *text, size_t length)
{
	std::lock_guard<std::mutex> lock(active->mutex_);
	active->info_.append(text, length);
}

std::string log_capture::errors() const
{
	// The copy is made before the lock is released, so the caller's string does not change with
	// later logging.
	std::lock_guard<std::mutex> lock(mutex_);
	return errors_;
}

std::string log_capture::debug() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return debug_;
}

std::string log_capture::info() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return info_;
}

int log_capture::count_errors(const std::string &text) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	int n = 0;
	// Resumes after the whole match, so overlaps do not count: "aa" occurs twice in "aaaa". text
	// must not be empty, or the search would never move on.
	for (size_t at = errors_.find(text); at != std::string::npos;
	     at = errors_.find(text, at + text.size()))
		n++;
	return n;
}

void log_capture::clear()
{
	std::lock_guard<std::mutex> lock(mutex_);
	errors_.clear();
	debug_.clear();
	info_.clear();
}

} // namespace zelk_test
