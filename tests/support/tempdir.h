// A fresh directory for one test, removed with everything in it when the test ends.
#pragma once

#include <string>

namespace zelk_test {

class temp_dir {
public:
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;

	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }
	// Writes a file below the directory and returns its path.
	std::string write(const std::string &name, const std::string &contents) const;
	static std::string read(const std::string &path);

private:
	std::string path_;
};

} // namespace zelk_test
