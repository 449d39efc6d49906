// The same page as main.tavik and its layout, on Node's http module; CLUSTER=1 forks WORKERS
// workers.
const http = require('http');
const cluster = require('cluster');
const os = require('os');
const port = Number(process.env.PORT || 3000);
const esc = (s) => s.replace(/[&<>"']/g, (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&#34;', "'": '&#39;'}[c]));
function page() {
  const title = esc('Belge & <sayfa>');
  let body = '<article>\n';
  for (let i = 1; i <= 5; i++) body += `<p>\n${esc(`Paragraf ${i}: <b> & "tirnak"`)}\n</p>\n`;
  body += '</article>';
  return '<!doctype html>\n<html lang="tr">\n<head>\n<meta charset="utf-8">\n' +
    '<meta name="viewport" content="width=device-width, initial-scale=1">\n<title>' + title +
    '</title>\n<link rel="stylesheet" href="/static/site.css">\n' +
    '<meta name="description" content="Bir belge sayfasi">\n</head>\n<body>\n' +
    `<header><h1>${title}</h1><nav><a href="/">Home</a> <a href="/about">About</a></nav></header>\n` +
    '<main>' + body + '</main>\n<footer>Tavik benchmark page</footer>\n</body>\n</html>\n';
}
if (process.env.CLUSTER === '1' && cluster.isPrimary) {
  for (let i = 0; i < Number(process.env.WORKERS || os.cpus().length); i++) cluster.fork();
} else {
  http.createServer((req, res) => {
    res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    res.end(page());
  }).listen(port, '127.0.0.1');
}
