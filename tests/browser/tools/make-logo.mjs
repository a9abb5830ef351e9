// Draws the 42×42 emblem (an isometric cube in the accent yellow on a dark tile) with Chromium's canvas
// and writes it as src/provider/ui/logo.png. Run from tests/browser: node tools/make-logo.mjs
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const target = path.resolve(here, '../../../src/provider/ui/logo.png');

function draw() {
  const size = 42;
  const canvas = document.createElement('canvas');
  canvas.width = size;
  canvas.height = size;
  const g = canvas.getContext('2d');

  const tile = (inset, radius) => {
    g.beginPath();
    g.roundRect(inset, inset, size - 2 * inset, size - 2 * inset, radius);
  };
  tile(0, 11);
  const bg = g.createLinearGradient(0, 0, size, size);
  bg.addColorStop(0, '#2a2418');
  bg.addColorStop(1, '#121316');
  g.fillStyle = bg;
  g.fill();
  tile(0.5, 10.5);
  g.strokeStyle = 'rgba(246, 190, 72, 0.35)';
  g.lineWidth = 1;
  g.stroke();

  // An isometric cube: a hexagon around the centre, its three visible faces shaded differently.
  const cx = 21, cy = 21, r = 14.5;
  const pt = (deg) => [cx + r * Math.cos((deg * Math.PI) / 180), cy + r * Math.sin((deg * Math.PI) / 180)];
  const [top, upRight, downRight, bottom, downLeft, upLeft] = [-90, -30, 30, 90, 150, 210].map(pt);
  const face = (points, fill) => {
    g.beginPath();
    g.moveTo(...points[0]);
    for (const p of points.slice(1)) g.lineTo(...p);
    g.closePath();
    g.fillStyle = fill;
    g.fill();
  };
  const centre = [cx, cy];
  face([top, upRight, centre, upLeft], '#ffd36a');
  face([upLeft, centre, bottom, downLeft], '#e09a1c');
  face([centre, upRight, downRight, bottom], '#b8760f');
  // The fourth dimension's hint: a small inner cube outline on the top face.
  g.strokeStyle = 'rgba(40, 28, 6, 0.55)';
  g.lineWidth = 1.2;
  g.beginPath();
  g.moveTo(cx, cy - 7.2);
  g.lineTo(cx + 6.2, cy - 3.6);
  g.lineTo(cx, cy);
  g.lineTo(cx - 6.2, cy - 3.6);
  g.closePath();
  g.stroke();
  return canvas.toDataURL('image/png');
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'],
});
try {
  const page = await browser.newPage();
  const url = await page.evaluate(draw);
  await writeFile(target, Buffer.from(url.split(',')[1], 'base64'));
  console.log(`wrote ${target}`);
} finally {
  await browser.close();
}
