// The local service stand-in as a child process for the end-to-end tests: an HTTPS server on the
// port test builds point the host at; it records every request it gets. The front end's service
// (accounts, sessions, devices, heartbeats ...) keeps state that tests set and read at run time
// through its control routes (documented in host/tests/support/service/service_standin.h).
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { standinDir, waitFor } from './harness.mjs';

// Test and demo builds point the host at the stand-in on this port (QUORVANE_STANDIN_SERVICE_PORT).
export const servicePort = Number(process.env.QUORVANE_SERVICE_PORT ?? 47443);
export const origin = `https://127.0.0.1:${servicePort}`;

// The test CA the stand-in's certificate is signed with (made at build time).
export const caFile = process.env.QUORVANE_SERVICE_CA ?? path.join(standinDir, '../../service-ca/ca.pem');

// The `releases` member of a config whose `/client/app-release` answers a darwin-aarch64 release:
// `latest_version` and `url` as given, the other fields defaulted unless given.
export function releaseAnswer(data) {
  return {
    '': {
      body: {
        success: true,
        data: { platform: 'macos', release_platform: 'darwin-aarch64', available: true, min_version: null, changelog: '', ...data },
      },
    },
  };
}

// `config`: the stand-in's JSON config; its `state` member (or `state_file`) replaces the default
// state document (host/tests/fixtures/service/state.json, whose demo@quorvane.test signs in with
// "quorvane-demo").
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
  // What the stand-in printed so far (its notices: mailed verification codes).
  Object.defineProperty(child, 'output', { get: () => output });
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

// One HTTPS request to the stand-in; resolves {status, body} with the body parsed as JSON (null
// when it is not JSON). `token` adds the bearer header.
export function serviceRequest(method, target, { body, token } = {}) {
  const text = body === undefined ? undefined : JSON.stringify(body);
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (text !== undefined) headers['Content-Length'] = Buffer.byteLength(text);
  return new Promise((resolve, reject) => {
    const request = https.request(`${origin}${target}`, { method, headers, ca: readFileSync(caFile) }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (data += d));
      res.on('end', () => {
        let parsed = null;
        try {
          parsed = JSON.parse(data);
        } catch {
          // not JSON: a page or an empty answer
        }
        resolve({ status: res.statusCode, body: parsed, text: data });
      });
    });
    request.on('error', reject);
    if (text !== undefined) request.write(text);
    request.end();
  });
}

// A call of the service API (`path` after /api/v1).
export const apiCall = (method, path, options) => serviceRequest(method, `/api/v1${path}`, options);

async function control(method, route, body) {
  const { status, body: answer, text } = await serviceRequest(method, `/__standin/${route}`, { body });
  if (status !== 200) throw new Error(`stand-in ${method} ${route}: ${status} ${text}`);
  return answer.data;
}

// The whole state: settings and accounts with their membership, devices and last heartbeat.
export const readState = () => control('GET', 'state');
// Replaces the state with a state document; sessions, knobs and faults start empty.
export const setState = (document) => control('PUT', 'state', document);
// Creates or updates one account by `email` with the members given.
export const upsertAccount = (account) => control('POST', 'accounts', account);
export const setSettings = (settings) => control('POST', 'settings', settings);
// {heartbeat: {force_disconnect, relay_delta, config_updated, announcement}, config_refusal}
export const setKnobs = (knobs) => control('POST', 'knobs', knobs);
// [{path, method, status, code, body, times, delay_ms}]: canned answers for the next requests;
// {path, method, delay_ms, pass_through: true} only holds them back before the real answer.
export const addFaults = (faults) => control('POST', 'faults', faults);
export const clearFaults = () => control('DELETE', 'faults');
// Moves the stand-in's clock forward: tokens, codes and memberships expire without waiting.
export const advanceClock = (seconds) => control('POST', 'clock', { advance_s: seconds });

// Signs in through the API as a page would; resolves the login data.
export async function signIn(email, password, device = {}) {
  const { status, body, text } = await apiCall('POST', '/auth/login', {
    body: { email, password, device_id: 'e2e-device', device_type: 'linux', device_name: 'E2E', ...device },
  });
  if (status !== 200) throw new Error(`sign-in of ${email} refused: ${status} ${text}`);
  return body.data;
}

// The verification code last mailed to `email` for `purpose`, or null.
export async function readCode(email, purpose = 'register') {
  const query = `email=${encodeURIComponent(email)}&purpose=${encodeURIComponent(purpose)}`;
  const { codes } = await control('GET', `codes?${query}`);
  return codes[0]?.code ?? null;
}

// Passes the provider's page for a desktop session as the browser would, signing in as `email`
// (a new address gets a new account); `{denied: true}` refuses there instead.
export function passProviderPage(provider, desktopSessionId, email, { denied = false } = {}) {
  const query = new URLSearchParams({ desktop_session_id: desktopSessionId });
  if (email) query.set('email', email);
  if (denied) query.set('result', 'denied');
  return serviceRequest('GET', `/api/v1/auth/${provider}?${query}`);
}

// Replaces the announcements (see service_standin.h for their members).
export const setAnnouncements = (announcements) => control('PUT', 'announcements', announcements);
