// The local service stand-in as a child process for the end-to-end tests: a data-driven HTTPS
// server on the port test builds point the host at; it records every request it gets.
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { standinDir, waitFor } from './harness.mjs';

// Test and demo builds point the host at the stand-in on this port (QUORVANE_STANDIN_SERVICE_PORT).
export const servicePort = Number(process.env.QUORVANE_SERVICE_PORT ?? 47443);
export const origin = `https://127.0.0.1:${servicePort}`;

export async function startService(dir, config) {
  const configFile = path.join(dir, 'service-config.json');
  const requestsFile = path.join(dir, 'service-requests.jsonl');
  writeFileSync(configFile, JSON.stringify(config));
  writeFileSync(requestsFile, '');
  const child = spawn(path.join(standinDir, 'service_standin'), ['--port', String(servicePort), '--config', configFile,
    '--requests', requestsFile], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  await waitFor('the service stand-in to listen', () => {
    if (child.exitCode !== null) throw new Error(`service stand-in exited: ${output}`);
    return output.includes('listening');
  });
  child.requests = () =>
    readFileSync(requestsFile, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
  return child;
}

export async function stopService(child) {
  if (!child || child.exitCode !== null) return;
  child.kill('SIGTERM');
  await child.exited;
}
