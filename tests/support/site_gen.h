// A generated web site for recursion tests and benchmarks, and its own walk of its links.
//
// N pages: index.html at the top, the others as dJ/pI.html in D directories. Every page links to
// K pages drawn with a fixed seed, to the next page (so all are reachable), to a style sheet whose
// url() names an image, and to an image; on request also a robots.txt, a sitemap, RSS and Atom
// feeds (each naming a page nothing else links to), a link to another host and links with a
// query. walk() follows the links the way a recursive run with the given filters should, giving
// the URLs it must fetch and the files it must save.
//
// Header only, so that benchmark programs can use it without the test support library.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace zelk_test
{

struct site_options {
	int pages = 300, dirs = 10, links = 5;
	uint32_t seed = 1;
	bool robots = false;   // a robots.txt
	std::string disallow;  // its Disallow path, e.g. "/d1/"
	bool sitemap = false;  // a sitemap.xml listing every page, linked from the robots.txt and index
	bool feed = false;     // feed.rss and feed.atom, linked from the index, naming pages
	bool external = false; // every page links to another host too
	bool query = false;    // every tenth page links to a page with a query
	int fanout = 0;        // further links on the index to pages drawn at random, most repeated
};

struct site_file {
	std::string path; // below the root, without the leading '/'
	std::string content;
};

class generated_site
{
      public:
	// base: the scheme and authority the sitemap and feed name, e.g. "http://127.0.0.1:8080".
	generated_site(const site_options &opt, const std::string &base) : opt_(opt)
	{
		uint32_t state = opt.seed ? opt.seed : 1;
		auto next = [&state] {
			// xorshift32: the same links on every platform
			state ^= state << 13;
			state ^= state >> 17;
			state ^= state << 5;
			return state;
		};
		int n = opt.pages < 1 ? 1 : opt.pages;
		int dirs = opt.dirs < 1 ? 1 : opt.dirs;
		std::string page_list;
		for (int i = 0; i < n; i++) {
			std::string path = page_path(i, dirs);
			std::string up = i == 0 ? "" : "../";
			std::string html = "<!DOCTYPE html>\n<html><head><title>page " + std::to_string(i) +
			                   "</title>\n<link rel=\"stylesheet\" href=\"" + up +
			                   "style.css\">\n";
			std::vector<std::string> &out = links_[path];
			out.push_back("/style.css");
			html += "</head><body>\n<img src=\"/img/logo.png\" alt=\"\">\n";
			out.push_back("/img/logo.png");
			auto link_to = [&](int t, const std::string &query) {
				std::string target = page_path(t, dirs);
				std::string href = i == 0 ? target.substr(1) : up + target.substr(1);
				if (t != 0 && i != 0 && same_dir(target, path))
					href = target.substr(target.rfind('/') + 1);
				html += "<a href=\"" + href + query + "\">" + std::to_string(t) + "</a>\n";
				out.push_back(target + query);
				if (!query.empty())
					links_[target + query]; // a node of its own, sharing the page's links
			};
			for (int k = 0; k < opt.links; k++)
				link_to(int(next() % uint32_t(n)), "");
			if (i + 1 < n)
				link_to(i + 1, "");
			for (int k = 0; i == 0 && k < opt.fanout; k++)
				link_to(int(next() % uint32_t(n)), "");
			if (opt.query && i % 10 == 0)
				link_to(int(next() % uint32_t(n)), "?sort=" + std::to_string(i));
			if (opt.external)
				html += "<a href=\"http://other.test/x" + std::to_string(i) +
				        ".html\">out</a>\n";
			if (i == 0 && opt.feed) {
				html += "<a href=\"feed.rss\">feed</a> <a href=\"feed.atom\">atom</a>\n";
				out.push_back("/feed.rss");
				out.push_back("/feed.atom");
			}
			if (i == 0 && opt.sitemap) {
				html += "<a href=\"sitemap.xml\">map</a>\n";
				out.push_back("/sitemap.xml");
			}
			html += "</body></html>\n";
			files_.push_back({path.substr(1), html});
			page_list += "<url><loc>" + base + path + "</loc></url>\n";
		}
		for (auto &[node, targets] : links_)
			if (auto q = node.find('?'); q != std::string::npos)
				targets = links_.at(node.substr(0, q));
		files_.push_back({"style.css", "body { background: url(img/bg.png) }\n"});
		links_["/style.css"] = {"/img/bg.png"};
		files_.push_back({"img/bg.png", png("bg")});
		files_.push_back({"img/logo.png", png("logo")});
		links_["/img/bg.png"];
		links_["/img/logo.png"];
		if (opt.robots) {
			std::string r = "User-agent: *\n";
			if (!opt.disallow.empty())
				r += "Disallow: " + opt.disallow + "\n";
			if (opt.sitemap)
				r += "Sitemap: " + base + "/sitemap.xml\n";
			files_.push_back({"robots.txt", r});
		}
		// a page only the sitemap or a feed names, so that their links count
		auto orphan = [this](const std::string &name) {
			files_.push_back({"only/" + name + ".html", "<p>" + name + "</p>\n"});
			links_["/only/" + name + ".html"];
			return "/only/" + name + ".html";
		};
		if (opt.sitemap) {
			page_list += "<url><loc>" + base + orphan("sitemap") + "</loc></url>\n";
			files_.push_back(
			        {"sitemap.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset "
			                        "xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n" +
			                                page_list + "</urlset>\n"});
			auto &t = links_["/sitemap.xml"];
			for (int i = 0; i < n; i++)
				t.push_back(page_path(i, dirs));
			t.push_back("/only/sitemap.html");
		}
		if (opt.feed) {
			std::string rss =
			        "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>f</title>\n";
			auto &t = links_["/feed.rss"];
			for (int i = 1; i < n && i <= 5; i++) {
				rss += "<item><title>" + std::to_string(i) + "</title><link>" + base +
				       page_path(i, dirs) + "</link></item>\n";
				t.push_back(page_path(i, dirs));
			}
			rss += "<item><title>o</title><link>" + base + orphan("rss") + "</link></item>\n";
			t.push_back("/only/rss.html");
			files_.push_back({"feed.rss", rss + "</channel></rss>\n"});
			std::string atom =
			        "<?xml version=\"1.0\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">"
			        "<title>f</title>\n";
			auto &t2 = links_["/feed.atom"];
			for (int i = 6; i < n && i <= 10; i++) {
				atom += "<entry><title>" + std::to_string(i) + "</title><link href=\"" +
				        base + page_path(i, dirs) + "\"/></entry>\n";
				t2.push_back(page_path(i, dirs));
			}
			atom += "<entry><title>o</title><link href=\"" + base + orphan("atom") +
			        "\"/></entry>\n";
			t2.push_back("/only/atom.html");
			files_.push_back({"feed.atom", atom + "</feed>\n"});
		}
	}

	const std::vector<site_file> &files() const { return files_; }
	// Every URL path of the site (with query where linked so) and the paths it links to.
	const std::map<std::string, std::vector<std::string>> &links() const { return links_; }

	struct walk_options {
		std::string start = "/index.html";
		int level = -1;                            // -1: no limit
		bool no_parent = false;                    // only below the start's directory
		std::vector<std::string> include, exclude; // directory prefixes, e.g. "/d1"
		std::vector<std::string> reject_suffix;    // e.g. ".png"
		std::string accept_regex;                  // on the path, ECMAScript
		bool obey_robots = false;                  // the robots.txt Disallow holds
		// true: URLs refused by reject or accept-regex are probed with HEAD (without
		// filter-urls) instead of left alone; the probed ones are never HTML here
		bool probe_refused = false;
	};
	struct walk_result {
		std::set<std::string> fetched; // GET, each once
		std::set<std::string> probed;  // HEAD
		std::set<std::string> saved;   // local names, as with -nH («?» as «%3F»)
	};

	walk_result walk(const walk_options &w) const
	{
		walk_result r;
		std::string parent = w.start.substr(0, w.start.rfind('/') + 1);
		std::regex accept(w.accept_regex.empty() ? ".*" : w.accept_regex);
		std::set<std::string> seen{w.start};
		std::deque<std::pair<std::string, int>> todo{{w.start, 0}};
		while (!todo.empty()) {
			auto [path, depth] = todo.front();
			todo.pop_front();
			r.fetched.insert(path);
			// the default file name restriction escapes the '?'
			std::string name = path.substr(1);
			if (auto q = name.find('?'); q != std::string::npos)
				name.replace(q, 1, "%3F");
			r.saved.insert(name);
			if (w.level >= 0 && depth >= w.level)
				continue;
			auto it = links_.find(path);
			if (it == links_.end())
				continue;
			for (auto &t : it->second) {
				if (!seen.insert(t).second)
					continue;
				std::string bare = t.substr(0, t.find('?'));
				std::string dir = bare.substr(0, bare.rfind('/') + 1);
				if (w.no_parent && dir.compare(0, parent.size(), parent) != 0)
					continue;
				if (!w.include.empty() && !any_prefix(dir, w.include))
					continue;
				if (any_prefix(dir, w.exclude))
					continue;
				if (w.obey_robots && !opt_.disallow.empty() &&
				    t.compare(0, opt_.disallow.size(), opt_.disallow) == 0)
					continue;
				bool refused = !std::regex_search(t, accept);
				for (auto &s : w.reject_suffix)
					refused |= bare.size() >= s.size() &&
					           bare.compare(bare.size() - s.size(), s.size(), s) == 0;
				if (refused) {
					if (w.probe_refused)
						r.probed.insert(t);
					continue;
				}
				todo.push_back({t, depth + 1});
			}
		}
		return r;
	}

	static std::string page_path(int i, int dirs)
	{
		if (i == 0)
			return "/index.html";
		return "/d" + std::to_string(i % dirs) + "/p" + std::to_string(i) + ".html";
	}

      private:
	static bool same_dir(const std::string &a, const std::string &b)
	{
		return a.substr(0, a.rfind('/')) == b.substr(0, b.rfind('/'));
	}
	static bool any_prefix(const std::string &dir, const std::vector<std::string> &prefixes)
	{
		for (auto &p : prefixes) {
			// "/d1" names the directory /d1/ and those below it, not /d10/
			std::string d = p.back() == '/' ? p : p + "/";
			if (dir.compare(0, d.size(), d) == 0)
				return true;
		}
		return false;
	}
	// A valid 1x1 PNG would do as well; the bytes only have to be stable and named.
	// A real 1x1 image, so that a browser loads it; the name after its end keeps images apart.
	static std::string png(const std::string &name)
	{
		static const char image[] =
		        "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02"
		        "\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0cIDAT\x78\x9c\x63\xf8\xcf\xc0\x00"
		        "\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00IEND\xae\x42\x60\x82";
		return std::string(image, sizeof image - 1) + name;
	}

	site_options opt_;
	std::vector<site_file> files_;
	std::map<std::string, std::vector<std::string>> links_;
};

} // namespace zelk_test
