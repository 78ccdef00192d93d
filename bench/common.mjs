// Pieces the front-end benches share: medians, the process tree of an application (its memory
// and its CPU time from /proc) and the display modes they run in (a virtual X server of their
// own, or Qt's offscreen platform).
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// --- a process tree -----------------------------------------------------------------------------

// The fields of /proc/<pid>/stat after the command name, which may hold blanks and parentheses.
function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

function children() {
  const byParent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const ppid = Number(statFields(name)[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(name));
    } catch {
      // the process ended meanwhile
    }
  }
  return byParent;
}

/** The processes `rootPid` started, and theirs, down the tree (the root not included). */
export function descendants(rootPid) {
  const byParent = children();
  const found = [];
  const todo = [...(byParent.get(rootPid) ?? [])];
  while (todo.length) {
    const pid = todo.pop();
    found.push(pid);
    todo.push(...(byParent.get(pid) ?? []));
  }
  return found;
}

function pssKb(pid) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

// PSS of the root process and of everything it started (the web engine's zygote, renderer, GPU).
export function treePss(rootPid) {
  const rest = descendants(rootPid).reduce((sum, pid) => sum + pssKb(pid), 0);
  const host = pssKb(rootPid);
  return { host: host / 1024, rest: rest / 1024, total: (host + rest) / 1024 };
}

/**
 * CPU clock ticks (user + system) of each process of the tree, by process id, with its command
 * name: its own, and those of the children it has waited for, so that a short-lived helper the
 * host ran and reaped (a stand-in tool) is not lost when it has gone.
 */
export function treeTicks(rootPid) {
  const ticks = new Map();
  for (const pid of [rootPid, ...descendants(rootPid)]) {
    try {
      const fields = statFields(pid);
      const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      // utime, stime, cutime, cstime are fields 14-17 of stat; fields[0] is field 3.
      const [utime, stime, cutime, cstime] = fields.slice(11, 15).map(Number);
      ticks.set(pid, { comm, own: utime + stime, reaped: cutime + cstime });
    } catch {
      // the process ended meanwhile; its parent counts it once it has waited for it
    }
  }
  return ticks;
}

const ticksPerSecond = 100; // USER_HZ, the unit of /proc's times on Linux

/**
 * The CPU the tree of `rootPid` spends over `seconds` as a share of one core in percent, in total
 * and split by `groupOf(pid, comm, reaped)`, which names the group of a process's own ticks
 * (reaped false) and of its waited-for children's (reaped true). A process gone meanwhile only
 * counts through its parent.
 */
export async function treeCpu(rootPid, seconds, groupOf = () => 'all') {
  const before = treeTicks(rootPid);
  const started = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const after = treeTicks(rootPid);
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  const groups = {};
  const add = (pid, comm, sign, { own, reaped }) => {
    for (const [group, ticks] of [[groupOf(pid, comm, false), own], [groupOf(pid, comm, true), reaped]]) {
      groups[group] = (groups[group] ?? 0) + sign * ticks;
    }
  };
  for (const [pid, { comm, ...ticks }] of after) add(pid, comm, 1, ticks);
  for (const [pid, { comm, ...ticks }] of before) add(pid, comm, -1, ticks);
  const share = (ticks) => (100 * ticks) / ticksPerSecond / elapsed;
  const total = Object.values(groups).reduce((a, b) => a + b, 0);
  return { total: share(total), groups: Object.fromEntries(Object.entries(groups).map(([g, t]) => [g, share(t)])) };
}

// --- display modes ------------------------------------------------------------------------------

// A virtual X server of our own; -displayfd names a free display.
export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return { display, pid: xvfb.pid, stop: () => xvfb.kill('SIGTERM') };
}

/** Runs `body(xvfb)` under a virtual X server of its own ("xvfb", xvfb given) or offscreen. */
export async function withMode(mode, body) {
  const saved = { DISPLAY: process.env.DISPLAY, QT_QPA_PLATFORM: process.env.QT_QPA_PLATFORM };
  let xvfb;
  if (mode === 'xvfb') {
    xvfb = await startXvfb();
    process.env.DISPLAY = xvfb.display;
    delete process.env.QT_QPA_PLATFORM;
  } else {
    delete process.env.DISPLAY; // the harness then starts the web view offscreen
  }
  try {
    return await body(xvfb);
  } finally {
    xvfb?.stop();
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  }
}
