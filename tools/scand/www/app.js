// The scanner's web page: talks only to the server's eSCL resources
// (capabilities, status, scan jobs), like any other scanning client.
'use strict';

const ESCL = '/eSCL';
const PREVIEW_RESOLUTION_WANTED = 75;

const page = {
  platenWidth: 2552,   // 1/300 inch, replaced from the capabilities
  platenHeight: 3508,
  resolutions: [],
  area: null,          // {left, top, width, height} in 1/300 inch, or null: whole glass
  job: null,           // URI of the job in hand
  busy: false,
  lastFile: null,      // object URL of the last download
};

const $ = (id) => document.getElementById(id);

function byLocalName(node, name) {
  return Array.from(node.getElementsByTagNameNS('*', name));
}

function firstText(node, name) {
  const found = byLocalName(node, name);
  return found.length ? found[0].textContent.trim() : '';
}

function say(text, isError) {
  const m = $('message');
  m.textContent = text;
  m.classList.toggle('error', !!isError);
}

async function loadCapabilities() {
  const res = await fetch(`${ESCL}/ScannerCapabilities`);
  if (!res.ok) throw new Error(`capabilities: HTTP ${res.status}`);
  const xml = new DOMParser().parseFromString(await res.text(), 'application/xml');
  $('device-name').textContent = firstText(xml, 'MakeAndModel') || 'Scanner';
  page.platenWidth = parseInt(firstText(xml, 'MaxWidth'), 10) || page.platenWidth;
  page.platenHeight = parseInt(firstText(xml, 'MaxHeight'), 10) || page.platenHeight;
  page.resolutions = [...new Set(byLocalName(xml, 'XResolution').map((n) => parseInt(n.textContent, 10)))]
    .filter((r) => r > 0).sort((a, b) => a - b);
  const select = $('resolution');
  select.innerHTML = '';
  for (const r of page.resolutions) {
    const option = document.createElement('option');
    option.value = String(r);
    option.textContent = `${r} dpi`;
    select.appendChild(option);
  }
  select.value = page.resolutions.includes(300) ? '300' : String(page.resolutions[0]);
  const glass = $('glass');
  glass.style.minHeight = `${Math.round(glass.clientWidth * page.platenHeight / page.platenWidth)}px`;
}

async function readStatus() {
  const res = await fetch(`${ESCL}/ScannerStatus`, { cache: 'no-store' });
  const xml = new DOMParser().parseFromString(await res.text(), 'application/xml');
  const jobs = byLocalName(xml, 'JobInfo').map((info) => ({
    uri: firstText(info, 'JobUri'),
    state: firstText(info, 'JobState'),
    progress: parseInt(firstText(info, 'Progress'), 10) || 0,
  }));
  return { state: firstText(xml, 'State'), jobs };
}

function settingsXml(resolution, mode, format, area) {
  const a = area || { left: 0, top: 0, width: page.platenWidth, height: page.platenHeight };
  return `<?xml version="1.0" encoding="UTF-8"?>
<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
  <pwg:Version>2.63</pwg:Version>
  <pwg:ScanRegions><pwg:ScanRegion>
    <pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>
    <pwg:XOffset>${a.left}</pwg:XOffset><pwg:YOffset>${a.top}</pwg:YOffset>
    <pwg:Width>${a.width}</pwg:Width><pwg:Height>${a.height}</pwg:Height>
  </pwg:ScanRegion></pwg:ScanRegions>
  <pwg:InputSource>Platen</pwg:InputSource>
  <scan:ColorMode>${mode}</scan:ColorMode>
  <pwg:DocumentFormat>${format}</pwg:DocumentFormat>
  <scan:DocumentFormatExt>${format}</scan:DocumentFormatExt>
  <scan:XResolution>${resolution}</scan:XResolution>
  <scan:YResolution>${resolution}</scan:YResolution>
</scan:ScanSettings>`;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Creates a job, waiting while the scanner is busy with another one.
async function createJob(xml) {
  for (let attempt = 0; ; attempt++) {
    const res = await fetch(`${ESCL}/ScanJobs`, { method: 'POST', headers: { 'Content-Type': 'text/xml' }, body: xml });
    if (res.status === 201) return new URL(res.headers.get('Location'), location.href).pathname;
    const text = (await res.text()).trim();
    if (res.status === 503 && attempt < 30) {
      const wait = parseInt(res.headers.get('Retry-After'), 10) || 2;
      say(`The scanner is busy; trying again in ${wait} s…`);
      await sleep(wait * 1000);
      continue;
    }
    throw new Error(`the scanner refused the scan (HTTP ${res.status}: ${text})`);
  }
}

// Runs one scan to a Blob, moving the progress bar from the job's status.
async function scanToBlob(xml) {
  const jobUri = await createJob(xml);
  page.job = jobUri;
  $('cancel-button').disabled = false;
  let polling = true;
  const poll = (async () => {
    while (polling) {
      try {
        const status = await readStatus();
        const job = status.jobs.find((j) => j.uri === jobUri);
        if (job) $('progress').value = job.progress;
      } catch (e) { /* the next poll tells */ }
      await sleep(300);
    }
  })();
  try {
    const res = await fetch(`${jobUri}/NextDocument`, { cache: 'no-store' });
    if (!res.ok) throw new Error(`the scan failed (HTTP ${res.status}: ${(await res.text()).trim()})`);
    const blob = await res.blob();
    $('progress').value = 100;
    return blob;
  } finally {
    polling = false;
    await poll;
    page.job = null;
    $('cancel-button').disabled = true;
    showState();
  }
}

function setBusy(busy) {
  page.busy = busy;
  $('preview-button').disabled = busy;
  $('scan-button').disabled = busy;
}

async function preview() {
  setBusy(true);
  $('progress').value = 0;
  say('Taking a preview…');
  try {
    const res = page.resolutions.includes(PREVIEW_RESOLUTION_WANTED) ? PREVIEW_RESOLUTION_WANTED : page.resolutions[0];
    const blob = await scanToBlob(settingsXml(res, 'RGB24', 'image/jpeg', null));
    const img = $('preview');
    const loaded = new Promise((resolve, reject) => { img.onload = resolve; img.onerror = reject; });
    if (img.src) URL.revokeObjectURL(img.src);
    img.src = URL.createObjectURL(blob);
    await loaded;
    img.hidden = false;
    $('glass-empty').hidden = true;
    $('glass').style.minHeight = '';
    drawSelection();
    say('Preview ready. Drag on it to choose an area.');
  } catch (e) {
    say(e.message, true);
  } finally {
    setBusy(false);
  }
}

async function scan() {
  setBusy(true);
  $('progress').value = 0;
  $('download').hidden = true;
  say('Scanning…');
  const format = $('format').value;
  try {
    const blob = await scanToBlob(settingsXml($('resolution').value, $('mode').value, format, page.area));
    if (page.lastFile) URL.revokeObjectURL(page.lastFile);
    page.lastFile = URL.createObjectURL(new Blob([blob], { type: format }));
    const link = $('download');
    const extension = { 'image/png': 'png', 'image/jpeg': 'jpg', 'application/pdf': 'pdf' }[format];
    link.href = page.lastFile;
    link.download = `scan.${extension}`;
    link.textContent = `Download scan.${extension} (${Math.round(blob.size / 1024)} KiB)`;
    link.hidden = false;
    say('Scan finished.');
  } catch (e) {
    say(e.message, true);
  } finally {
    setBusy(false);
  }
}

async function cancel() {
  if (!page.job) return;
  await fetch(page.job, { method: 'DELETE' });
  say('Scan cancelled.');
}

// The selection, kept in 1/300 inch so that it survives a new preview.
function drawSelection() {
  const box = $('selection');
  const glass = $('glass');
  // The chosen area in 1/300 inch, readable by tools that drive the page.
  glass.dataset.area = page.area ? [page.area.left, page.area.top, page.area.width, page.area.height].join(',') : '';
  if (!page.area) {
    box.hidden = true;
    $('area-text').textContent = 'whole glass';
    return;
  }
  const sx = glass.clientWidth / page.platenWidth;
  const sy = glass.clientHeight / page.platenHeight;
  Object.assign(box.style, {
    left: `${page.area.left * sx}px`, top: `${page.area.top * sy}px`,
    width: `${page.area.width * sx}px`, height: `${page.area.height * sy}px`,
  });
  box.hidden = false;
  const inch = (v) => (v / 300).toFixed(2);
  $('area-text').textContent =
    `${inch(page.area.width)}″ × ${inch(page.area.height)}″ at ${inch(page.area.left)}″, ${inch(page.area.top)}″`;
}

function installSelection() {
  const glass = $('glass');
  let start = null;
  const toUnits = (event) => {
    const r = glass.getBoundingClientRect();
    const x = Math.min(Math.max(event.clientX - r.left, 0), r.width);
    const y = Math.min(Math.max(event.clientY - r.top, 0), r.height);
    return { x: Math.round(x * page.platenWidth / r.width), y: Math.round(y * page.platenHeight / r.height) };
  };
  const update = (event) => {
    const p = toUnits(event);
    const left = Math.min(start.x, p.x);
    const top = Math.min(start.y, p.y);
    page.area = { left, top, width: Math.abs(p.x - start.x), height: Math.abs(p.y - start.y) };
    drawSelection();
  };
  glass.addEventListener('pointerdown', (event) => {
    if (page.busy) return;
    start = toUnits(event);
    glass.setPointerCapture(event.pointerId);
  });
  glass.addEventListener('pointermove', (event) => { if (start) update(event); });
  glass.addEventListener('pointerup', (event) => {
    if (!start) return;
    update(event);
    start = null;
    // A click without a drag (or a sliver) means the whole glass again.
    if (page.area.width < 19 || page.area.height < 19) page.area = null;
    drawSelection();
  });
}

async function showState() {
  try {
    const status = await readStatus();
    $('device-state').textContent = status.state === 'Idle' ? 'ready' : 'busy';
  } catch (e) {
    $('device-state').textContent = 'not reachable';
  }
}

async function main() {
  $('preview-button').addEventListener('click', preview);
  $('scan-button').addEventListener('click', scan);
  $('cancel-button').addEventListener('click', cancel);
  $('clear-area').addEventListener('click', () => { page.area = null; drawSelection(); });
  installSelection();
  try {
    await loadCapabilities();
    say('Ready.');
  } catch (e) {
    say(e.message, true);
  }
  showState();
  setInterval(showState, 2000);
  document.body.dataset.ready = 'true';
}

main();
