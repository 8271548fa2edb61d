/*
 * Makes a uniquely named directory under TMPDIR, or under /tmp when that is unset or empty, and
 * removes the tree on destruction.
 */
#include "tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelk_test {

temp_dir::temp_dir()
{
	const char *base = getenv("TMPDIR");
	std::string templ = std::string(base && *base ? base : "/tmp") + "/zelk-test-XXXXXX";
	// mkdtemp replaces the X's in place, so templ holds the real name afterwards.
	if (!mkdtemp(templ.data()))
		throw std::runtime_error("mkdtemp failed");
	path_ = templ;
}

temp_dir::~temp_dir()
{
	std::error_code ec;
	// The error_code overload reports failure without throwing, which a destructor must not do.
	std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::write(const std::string &name, const std::string &contents) const
{
	std::string p = file(name);
	std::ofstream(p, std::ios::binary) << contents;
	return p;
}

std::string temp_dir::read(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

} // namespace zelk_test
