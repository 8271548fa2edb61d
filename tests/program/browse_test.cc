// A converted mirror is browsable offline: the site is mirrored from nginx with -k, nginx is
// stopped, and headless Chromium opens every saved page from file:// (tests/program/browse_site.py)
// checking that links, sources and srcset candidates name saved files, images load and style
// sheets have rules. A missing browser fails the test.
#include "http_servers.h"
#include "site_gen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>

using namespace zelk_test;

namespace
{

std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

int shell(const std::string &command)
{
	int rc = std::system(command.c_str());
	return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(browse, converted_mirror_opens_from_files)
{
	auto server = std::make_unique<nginx_server>();
	nginx_server &nginx = *server;
	ASSERT_TRUE(nginx.ok()) << nginx.error();
	std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
	site_options opt;
	opt.pages = 24;
	opt.dirs = 3;
	opt.links = 3;
	opt.query = true;
	opt.external = true;
	generated_site site(opt, base);
	for (auto &f : site.files())
		nginx.put(f.path, f.content);
	// what the generated pages lack: fragments, srcset, style attributes and elements, a
	// nested directory and a directory the run excludes
	nginx.put("more/deep/extra.html",
	          "<!DOCTYPE html><html><head><style>@import url(../../style.css); p { color: red "
	          "}</style></head><body>\n"
	          "<a href=\"../../index.html#top\">top</a> <a href=\"#here\" id=\"here\">here</a>\n"
	          "<a href=\"/d0/p3.html#s\">p3</a> <a href=\"/skip/x.html\">skipped</a>\n"
	          "<img srcset=\"/img/logo.png 1x, ../../img/bg.png 2x\" src=\"/img/logo.png\" "
	          "alt=\"\">\n"
	          "<div style=\"background: url('/img/bg.png')\">x</div>\n</body></html>\n");
	nginx.put("skip/x.html", "<p>x</p>\n");

	std::string externals;
	for (int i = 0; i < opt.pages; i++)
		externals += " --external http://other.test/x" + std::to_string(i) + ".html";
	externals += " --external " + base + "/skip/x.html";

	scratch_dir work;
	ASSERT_FALSE(work.path().empty());
	// the mirror without -k shows that the check sees links that leave the tree
	struct run {
		const char *name, *options;
		bool browsable;
	} runs[] = {{"plain", " -k", true}, {"backup", " -k -K", true}, {"unconverted", "", false}};
	for (auto &r : runs) {
		std::string dir = work.path() + "/" + r.name;
		ASSERT_EQ(0, shell("mkdir -p " + dir));
		int status = shell("cd " + dir + " && " ZELK2_NOINSTALL " -r -l inf -p -E -nH -X /skip" +
		                   r.options + " " + base + "/index.html " + base +
		                   "/more/deep/extra.html >log 2>&1");
		EXPECT_EQ(0, status) << r.name << ":\n" << slurp(dir + "/log");
		ASSERT_EQ(0, shell("rm " + dir + "/log"));
	}
	server.reset(); // the pages must not reach the site

	for (auto &r : runs) {
		std::string dir = work.path() + "/" + r.name;
		std::string out = work.path() + "/" + r.name + ".browse";
		int status = shell("/usr/bin/python3 " ZELK_CASES_DIR "/../browse_site.py --driver "
		                   "/usr/bin/chromedriver --root " +
		                   dir + externals + " >" + out + " 2>&1");
		std::string report = slurp(out);
		if (r.browsable)
			EXPECT_EQ(0, status) << r.name << ":\n" << report;
		else
			EXPECT_TRUE(status == 1 && report.find("did not load") != std::string::npos &&
			            report.find("names no file") != std::string::npos)
			        << r.name << ":\n"
			        << report;
	}
}

} // namespace
