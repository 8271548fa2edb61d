#!/usr/bin/python3
# Opens every saved HTML page of a converted mirror from file:// in headless Chromium and checks
# that each link, source and srcset candidate, as the browser resolves it, names an existing file
# of the tree (or an expected external URL), that every image loaded and every style sheet has
# rules. Prints one line per fault; exits 1 when there is any, 2 when the browser cannot start.
import argparse
import os
import sys
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

# Under load an image element chosen from a srcset was now and then found unloaded although its
# file was there, so the images are waited for (loaded or broken, 5 s at most) and one that
# still shows no picture is loaded once more on its own: only a file that cannot be loaded as
# an image is a fault.
COLLECT = """
const done = arguments[arguments.length - 1];
const within = (p, ms, v) => Promise.race([p, new Promise(r => setTimeout(() => r(v), ms))]);
const settled = Promise.all(Array.from(document.images, i => i.complete ? null :
  new Promise(r => { i.addEventListener('load', r); i.addEventListener('error', r); })));
const loads = url => new Promise(r => {
  const probe = new Image();
  probe.onload = () => r(probe.naturalWidth > 0);
  probe.onerror = () => r(false);
  probe.src = url;
});
within(settled, 5000).then(async () => {
const out = {links: [], images: [], sheets: []};
const add = (what, url) => out.links.push([what, url]);
for (const e of document.querySelectorAll('a[href], area[href], link[href]'))
  add(e.tagName + ' href', e.href);
for (const e of document.querySelectorAll('[src]'))
  add(e.tagName + ' src', e.src);
for (const e of document.querySelectorAll('[srcset]'))
  for (const c of e.getAttribute('srcset').split(',')) {
    const u = c.trim().split(/\\s+/)[0];
    if (u) add(e.tagName + ' srcset', new URL(u, document.baseURI).href);
  }
for (const i of document.images)
  out.images.push([i.currentSrc || i.src, i.complete && i.naturalWidth > 0]);
await Promise.all(out.images.map(async image => {
  if (!image[1])
    image[1] = await within(loads(image[0]), 3000, false);
}));
for (const s of document.styleSheets) {
  let n = -1;
  try { n = s.cssRules.length; } catch (e) { n = -1; }
  out.sheets.push([s.href || 'inline', n]);
}
done(out);
});
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--driver', required=True)
    ap.add_argument('--browser', default='/usr/bin/chromium')
    ap.add_argument('--root', required=True)
    ap.add_argument('--external', action='append', default=[],
                    help='a URL links may name outside the tree')
    a = ap.parse_args()
    root = os.path.realpath(a.root)

    opts = webdriver.ChromeOptions()
    opts.binary_location = a.browser
    # a fixed scale, so that srcset always chooses the same candidate
    for arg in ('--headless=new', '--no-sandbox', '--allow-file-access-from-files',
                '--force-device-scale-factor=1',
                '--disable-gpu', '--disable-dev-shm-usage'):
        opts.add_argument(arg)
    try:
        driver = webdriver.Chrome(service=Service(executable_path=a.driver), options=opts)
    except Exception as e:  # noqa: BLE001 - any start-up failure fails the check
        print('browser did not start: %s' % e)
        return 2

    faults = []
    pages = 0
    try:
        driver.set_page_load_timeout(10)
        driver.set_script_timeout(20)
        for d, _, files in os.walk(root):
            for f in sorted(files):
                if not f.endswith('.html'):
                    continue
                path = os.path.join(d, f)
                page = os.path.relpath(path, root)
                pages += 1
                driver.get('file://' + urllib.parse.quote(path))
                got = driver.execute_async_script(COLLECT)
                for what, url in got['links']:
                    if url in a.external:
                        continue
                    u = urllib.parse.urlsplit(url)
                    target = urllib.parse.unquote(u.path)
                    if u.scheme != 'file':
                        faults.append('%s: %s %s is not local' % (page, what, url))
                    elif not os.path.isfile(target):
                        faults.append('%s: %s %s names no file' % (page, what, url))
                    elif not os.path.realpath(target).startswith(root + '/'):
                        faults.append('%s: %s %s is outside the tree' % (page, what, url))
                for url, loaded in got['images']:
                    if not loaded:
                        faults.append('%s: image %s did not load' % (page, url))
                for href, rules in got['sheets']:
                    if rules <= 0:
                        faults.append('%s: style sheet %s has no rules' % (page, href))
    finally:
        driver.quit()
    for f in faults:
        print(f)
    print('%d pages, %d faults' % (pages, len(faults)))
    return 1 if faults or pages == 0 else 0


if __name__ == '__main__':
    sys.exit(main())
