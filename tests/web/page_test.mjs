// The scan server's web page in a real browser. First a hostile page,
// served from another loopback port, tries to start a scan by fetch
// (no-cors, text/plain) and by a form: the scanner must stay idle with no
// job. Then headless Chromium loads the server's page, takes a preview of
// the glass, an area is dragged on the preview, a colour
// PNG of it is scanned and downloaded, and the file must decode to that area
// of the document on the virtual glass. A screenshot after the preview is
// kept in the output folder.
//
// usage: node page_test.mjs --server PATH/do418z-scand --out DIR
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []));
if (!args.server || !args.out) {
  console.error('usage: node page_test.mjs --server PATH --out DIR');
  process.exit(2);
}
fs.mkdirSync(args.out, { recursive: true });

// The document: the same four quarters as the C++ tests (1/300 inch units).
const DOC_W = 1200, DOC_H = 1500;
const QUARTERS = [[200, 40, 40], [40, 180, 60], [50, 60, 200], [120, 120, 120]];
const LID = [255, 255, 255];
function documentColour(x, y) {
  if (x < 0 || y < 0 || x >= DOC_W || y >= DOC_H) return LID;
  return QUARTERS[(y >= DOC_H / 2 ? 2 : 0) + (x >= DOC_W / 2 ? 1 : 0)];
}
function writeDocument(file) {
  const header = Buffer.from(`P6\n${DOC_W} ${DOC_H}\n255\n`);
  const body = Buffer.alloc(DOC_W * DOC_H * 3);
  for (let y = 0; y < DOC_H; y++) for (let x = 0; x < DOC_W; x++) body.set(documentColour(x, y), (y * DOC_W + x) * 3);
  fs.writeFileSync(file, Buffer.concat([header, body]));
}

let failures = 0, passes = 0;
function check(condition, what) {
  if (condition) { passes++; console.log(`ok - ${what}`); } else { failures++; console.log(`not ok - ${what}`); }
}

function startServer(document) {
  return new Promise((resolve, reject) => {
    const child = spawn(args.server, ['--listen', '127.0.0.1:0', '--simulate', document], { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    const timer = setTimeout(() => reject(new Error('the server did not start')), 60000);
    child.stdout.on('data', (d) => {
      text += d;
      const m = text.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) { clearTimeout(timer); resolve({ child, port: Number(m[1]) }); }
    });
    child.on('exit', (code) => reject(new Error(`the server exited with ${code}`)));
  });
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'do418z-web-'));
const documentFile = path.join(work, 'document.ppm');
writeDocument(documentFile);
const { child, port } = await startServer(documentFile);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
// A page from another origin (another port of the loopback) that tries to
// start a whole-glass scan on the server, the two ways a page can send a
// request across origins without asking: fetch in no-cors mode and a form.
function hostilePage(target) {
  const settings = '<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings ' +
    'xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">' +
    '<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode></scan:ScanSettings>';
  const [name, value] = [settings.slice(0, 5), settings.slice(6)];  // a text/plain form sends name=value
  return `<!DOCTYPE html><html><body>
<iframe name="sink"></iframe>
<form id="f" method="post" enctype="text/plain" action="${target}/eSCL/ScanJobs" target="sink">
<input type="hidden" name='${name}' value='${value.replace(/'/g, '&#39;')}'></form>
<script>
window.attempts = (async () => {
  const results = [];
  try {
    await fetch('${target}/eSCL/ScanJobs', { method: 'POST', mode: 'no-cors',
      headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(settings)} });
    results.push('fetch sent');
  } catch (e) { results.push('fetch failed: ' + e.message); }
  const loaded = new Promise((resolve) => document.querySelector('iframe').addEventListener('load', resolve, { once: true }));
  document.getElementById('f').submit();
  await loaded;
  results.push('form sent');
  return results;
})();
</script></body></html>`;
}

function startHostileServer(target) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(hostilePage(target));
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const hostile = await startHostileServer(`http://127.0.0.1:${port}`);
try {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 900, height: 760 } });
  {
    const attacker = await context.newPage();
    const requests = [];
    attacker.on('response', (r) => { if (r.url().includes('/eSCL/ScanJobs')) requests.push(r.status()); });
    await attacker.goto(`http://127.0.0.1:${hostile.address().port}/`);
    const attempts = await attacker.evaluate(() => window.attempts);
    check(attempts.join() === 'fetch sent,form sent', `the hostile page sent its requests (${attempts})`);
    await new Promise((r) => setTimeout(r, 1000));
    const status = await (await fetch(`http://127.0.0.1:${port}/eSCL/ScannerStatus`)).text();
    check(status.includes('<pwg:State>Idle</pwg:State>') && !status.includes('JobInfo'),
          `no scan was started from another origin (answers ${requests})`);
    await attacker.close();
  }
  const page = await context.newPage();
  page.on('pageerror', (e) => { failures++; console.log(`not ok - page error: ${e.message}`); });
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForSelector('body[data-ready="true"]');
  check((await page.textContent('#device-name')).includes('DE-41729V'), 'the page names the scanner');
  const resolutions = await page.$$eval('#resolution option', (o) => o.map((x) => Number(x.value)));
  check(JSON.stringify(resolutions) === '[75,100,150,200,300,400,600]', `resolutions offered: ${resolutions}`);

  // Preview of the whole glass.
  // Settled: the preview shown, or an error said.
  const settled = () => page.waitForFunction(() => !document.querySelector('#preview-button').disabled,
                                             null, { timeout: 120000 });
  await page.click('#preview-button');
  await settled();
  const afterPreview = await page.textContent('#message');
  await page.screenshot({ path: path.join(args.out, 'page-after-preview.png') });
  if (!afterPreview.startsWith('Preview ready')) throw new Error(`no preview: ${afterPreview}`);
  const natural = await page.$eval('#preview', (img) => [img.naturalWidth, img.naturalHeight]);
  check(natural[0] === 638 && natural[1] === 877, `preview is the glass at 75 dpi (${natural})`);

  // Drag an area: 300, 450 to 900, 1050 (1/300 inch), across all four quarters.
  const box = await page.locator('#glass').boundingBox();
  const at = (x, y) => [box.x + (x * box.width) / 2552, box.y + (y * box.height) / 3508];
  await page.mouse.move(...at(300, 450));
  await page.mouse.down();
  await page.mouse.move(...at(600, 750), { steps: 5 });
  await page.mouse.move(...at(900, 1050), { steps: 5 });
  await page.mouse.up();
  const area = (await page.getAttribute('#glass', 'data-area')).split(',').map(Number);
  check(area.length === 4 && Math.abs(area[0] - 300) <= 8 && Math.abs(area[2] - 600) <= 16,
        `the dragged area is ${area}`);
  await page.screenshot({ path: path.join(args.out, 'page-with-area.png') });

  // Scan it: colour PNG at 150 dpi.
  await page.selectOption('#mode', 'RGB24');
  await page.selectOption('#resolution', '150');
  await page.selectOption('#format', 'image/png');
  await page.click('#scan-button');
  await settled();
  const afterScan = await page.textContent('#message');
  if (!afterScan.startsWith('Scan finished')) throw new Error(`no scan: ${afterScan}`);
  check(await page.$eval('#progress', (p) => p.value) === 100, 'the progress bar is full');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  const saved = path.join(args.out, 'downloaded-scan.png');
  await download.saveAs(saved);
  check(download.suggestedFilename() === 'scan.png', `download named ${download.suggestedFilename()}`);

  // Decode the file in the browser and compare with the document (on a
  // blank page: the server's page may load nothing but its own files).
  const bytes = fs.readFileSync(saved).toString('base64');
  const blank = await context.newPage();
  const decoded = await blank.evaluate(async (b64) => {
    const blob = await (await fetch(`data:image/png;base64,${b64}`)).blob();
    const bitmap = await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = canvas.getContext('2d');
    g.drawImage(bitmap, 0, 0);
    return { width: bitmap.width, height: bitmap.height, data: Array.from(g.getImageData(0, 0, bitmap.width, bitmap.height).data) };
  }, bytes);
  const dpi = 150;
  const [left, top, width, height] = area;
  check(decoded.width === Math.floor((width * dpi) / 300) && decoded.height === Math.floor((height * dpi) / 300),
        `the file is ${decoded.width}x${decoded.height} for the area at ${dpi} dpi`);
  let compared = 0, wrong = [];
  for (let gy = 1; gy < 8; gy++) {
    for (let gx = 1; gx < 8; gx++) {
      const px = Math.floor((decoded.width * gx) / 8), py = Math.floor((decoded.height * gy) / 8);
      const x = left + Math.floor(((2 * px + 1) * 300) / (2 * dpi)), y = top + Math.floor(((2 * py + 1) * 300) / (2 * dpi));
      const want = documentColour(x, y);
      const margin = 20;
      const near = [[-margin, 0], [margin, 0], [0, -margin], [0, margin]]
        .some(([dx, dy]) => documentColour(x + dx, y + dy).join() !== want.join());
      if (near) continue;
      compared++;
      const i = (py * decoded.width + px) * 4;
      const got = [decoded.data[i], decoded.data[i + 1], decoded.data[i + 2]];
      if (got.some((v, c) => Math.abs(v - want[c]) > 32)) wrong.push(`${px},${py}: ${got} vs ${want}`);
    }
  }
  check(compared >= 16 && wrong.length === 0, `the scan matches the document at ${compared} points ${wrong.join('; ')}`);
  const state = await (await fetch(`http://127.0.0.1:${port}/eSCL/ScannerStatus`)).text();
  check(state.includes('<pwg:State>Idle</pwg:State>'), 'the scanner is idle afterwards');
} catch (e) {
  failures++;
  console.log(`not ok - ${e.stack}`);
} finally {
  hostile.close();
  await browser.close();
  child.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
