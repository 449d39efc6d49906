// The same page as main.tavik and its layout, on Node's http module; CLUSTER=1 forks one worker
// per core.
const http = require('http');
const cluster = require('cluster');
const os = require('os');
const port = Number(process.env.PORT || 3000);
const esc = (s) => s.replace(/[&<>"']/g, (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&#34;', "'": '&#39;'}[c]));
function page() {
  let items = '';
  for (let i = 1; i <= 20; i++) items += `<li id="item-${i}">\n${esc(`Item <${i}> & "co"`)}\n</li>\n`;
  const title = 'Items';
  return '<!doctype html>\n<html lang="tr">\n<head>\n<meta charset="utf-8">\n' +
    '<meta name="viewport" content="width=device-width, initial-scale=1">\n<title>' + esc(title) +
    '</title>\n<link rel="stylesheet" href="/static/site.css">\n</head>\n<body>\n' +
    `<header><h1>${esc(title)}</h1><nav><a href="/">Home</a> <a href="/about">About</a></nav></header>\n` +
    '<main><ul>\n' + items + '</ul></main>\n<footer>Tavik benchmark page</footer>\n</body>\n</html>\n';
}
if (process.env.CLUSTER === '1' && cluster.isPrimary) {
  for (let i = 0; i < Number(process.env.WORKERS || os.cpus().length); i++) cluster.fork();
} else {
  http.createServer((req, res) => {
    res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    res.end(page());
  }).listen(port, '127.0.0.1');
}
