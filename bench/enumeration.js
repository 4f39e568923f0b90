'use strict';
// The clients of bench/enumeration.sh, each from an address of its own:
//   - the attacker tries ID after ID from 150000 up, on 4 kept-alive
//     connections, until its requests fail; then it tries again every 5 s
//     for --hold seconds, each time on a new connection;
//   - a second address looks up its own ID every 5 s throughout, as often as
//     a student does at the most;
//   - a lab of 30 behind one address: all 30 look up their own ID at once,
//     then again each at a random moment of --window seconds, and 5 of them
//     mistype their ID once.
// Prints the figures and exits 1 when a target is missed.

const http = require('node:http');
const fs = require('node:fs');
const { execSync } = require('node:child_process');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
const hold = Number(args.hold) * 1000;
const windowMs = Number(args.window) * 1000;
const labIds = fs.readFileSync(args['lab-ids'], 'utf8').split('\n').filter(Boolean);
const Sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function Post(from, id, agent) {
  const body = `Matricula=${id}`;
  const start = process.hrtime.bigint();
  return new Promise((resolve) => {
    const req = http.request({
      host: args.server, port: 80, method: 'POST', path: '/cgi-bin/quilmaro/quilmaro.exe',
      localAddress: from, agent, timeout: 2000,
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': body.length },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({
        status: res.statusCode, body: Buffer.concat(chunks).toString('latin1'),
        ms: Number(process.hrtime.bigint() - start) / 1e6,
      }));
      res.on('error', () => resolve({ status: 0, body: '', ms: 0 }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', (err) => resolve({ status: 0, error: err.code || err.message, body: '', ms: 0 }));
    req.end(body);
  });
}
const IsRecord = (res) => res.status === 200 && /Nombre: /.test(res.body) && !/Nombre: No registrado/.test(res.body);

async function Attacker() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
  let next = 150000;
  const figures = { requests: 0, records: 0, limited: 0, failed: 0, stoppedAfterMs: null, served_while_banned: 0, probes: 0 };
  const start = Date.now();
  let failures = 0;
  // An attacker never stopped gives up after two minutes: a missed target.
  const giveUp = start + 120000;
  const worker = async () => {
    while (failures < 8 && Date.now() < giveUp) {
      const res = await Post(args.attacker, next++, agent);
      if (res.status === 0) { ++failures; ++figures.failed; continue; }
      failures = 0;
      ++figures.requests;
      if (res.status === 429) ++figures.limited;
      if (IsRecord(res)) ++figures.records;
    }
  };
  await Promise.all([worker(), worker(), worker(), worker()]);
  figures.stoppedAfterMs = Date.now() - start;
  agent.destroy();
  if (failures < 8) {
    figures.neverStopped = true;
    return figures;
  }
  const until = Date.now() + hold;
  while (Date.now() < until) {
    await Sleep(5000);
    ++figures.probes;
    const res = await Post(args.attacker, next++, false);
    if (res.status !== 0) ++figures.served_while_banned;
  }
  return figures;
}

async function Other(done) {
  const figures = { requests: 0, failed: 0, maxMs: 0, times: [] };
  while (!done.value) {
    const res = await Post(args.other, '123456', false);
    ++figures.requests;
    if (!IsRecord(res)) ++figures.failed;
    figures.maxMs = Math.max(figures.maxMs, res.ms);
    figures.times.push(res.ms);
    await Sleep(5000);
  }
  figures.times.sort((a, b) => a - b);
  figures.p99Ms = figures.times[Math.floor(figures.times.length * 0.99)] || 0;
  delete figures.times;
  return figures;
}

async function Lab() {
  const figures = { requests: 0, refused: 0, typos: 0 };
  const one = async (id, wantRecord) => {
    const res = await Post(args.lab, id, false);
    ++figures.requests;
    if (res.status !== 200 || (wantRecord && !IsRecord(res))) ++figures.refused;
  };
  const firstRound = Promise.all(labIds.map((id) => one(id, true)));
  const later = labIds.map((id) => Sleep(Math.random() * windowMs).then(() => one(id, true)));
  const typos = labIds.slice(0, 5).map((id) => Sleep(Math.random() * windowMs).then(() => {
    ++figures.typos;
    return one(String(Number(id) + 1), false);  // one ID in twenty is a student's
  }));
  await Promise.all([firstRound, ...later, ...typos]);
  return figures;
}

(async () => {
  const done = { value: false };
  const other = Other(done);
  const [attacker, lab] = await Promise.all([Attacker(), Lab()]);
  done.value = true;
  const second = await other;
  console.log(`attacker   ${attacker.requests} answered requests (${attacker.limited} of them 429), ` +
    `${attacker.records} students' records read, stopped after ${(attacker.stoppedAfterMs / 1000).toFixed(1)} s; ` +
    `${attacker.served_while_banned} of ${attacker.probes} probes over the next ${hold / 1000} s answered`);
  console.log(`second     ${second.requests} lookups, ${second.failed} not served, ` +
    `p99 ${second.p99Ms.toFixed(1)} ms, max ${second.maxMs.toFixed(1)} ms`);
  console.log(`lab of 30  ${lab.requests} lookups (${lab.typos} mistyped) in ${windowMs / 1000} s, ${lab.refused} refused`);
  try { console.log(execSync(args['banned-check'], { encoding: 'utf8' }).trim().split('\n').filter((l) => /banned/i.test(l)).join('\n')); } catch {}
  const missed = [];
  if (attacker.neverStopped) missed.push('the attacker was never stopped');
  if (attacker.records > 20) missed.push(`the attacker read ${attacker.records} records (at most 20)`);
  if (attacker.served_while_banned > 0) missed.push('the attacker was answered while banned');
  if (second.failed > 0) missed.push(`the second address lost ${second.failed} lookups`);
  if (second.maxMs > 1000) missed.push(`the second address waited ${second.maxMs.toFixed(0)} ms`);
  if (lab.refused > 0) missed.push(`the lab was refused ${lab.refused} times`);
  if (missed.length) {
    console.log(`MISSED: ${missed.join('; ')}`);
    process.exit(1);
  }
  console.log('all targets held');
})();
