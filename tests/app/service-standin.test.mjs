// The service stand-in as the end-to-end tests run it: the program with a state file, and the
// helpers that set and read its state at run time.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { waitFor } from './harness.mjs';
import {
  advanceClock,
  apiCall,
  passProviderPage,
  readCode,
  readState,
  setKnobs,
  setState,
  signIn,
  startService,
  stopService,
  upsertAccount,
} from './service-standin.mjs';

let dir;
let service;

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'quorvane-service-'));
  const stateFile = path.join(dir, 'state.json');
  writeFileSync(
    stateFile,
    JSON.stringify({
      accounts: [{ email: 'kim@example.com', password: 'kim-password', membership: { end_date: '+3d' } }],
    }),
  );
  service = await startService(dir, { state_file: stateFile });
});

after(async () => {
  await stopService(service);
  rmSync(dir, { recursive: true, force: true });
});

test('the state file replaces the default accounts', async () => {
  const { accounts } = await readState();
  assert.deepEqual(
    accounts.map((a) => a.email),
    ['kim@example.com'],
  );
  const refused = await apiCall('POST', '/auth/login', {
    body: { email: 'demo@quorvane.test', password: 'quorvane-demo' },
  });
  assert.equal(refused.status, 401);
  assert.equal(refused.body.error.code, 'AUTH_INVALID_CREDENTIALS');
});

test('helpers sign in, queue heartbeat answers and expire tokens', async () => {
  const login = await signIn('kim@example.com', 'kim-password');
  const token = login.tokens.access_token;
  await setKnobs({ heartbeat: { force_disconnect: 'traffic_exhausted' } });
  const beat = await apiCall('POST', '/client/heartbeat', {
    token,
    body: { device_id: login.device.device_id, upload: 10, download: 20 },
  });
  assert.equal(beat.status, 200);
  assert.equal(beat.body.data.force_disconnect, true);
  assert.equal(beat.body.data.disconnect_reason, 'traffic_exhausted');
  assert.equal((await readState()).accounts[0].traffic_used, 30);

  await upsertAccount({ email: 'kim@example.com', membership: null });
  const config = await apiCall('GET', '/client/config', { token });
  assert.equal(config.body.error.code, 'NO_MEMBERSHIP');

  await advanceClock(3600);
  const expired = await apiCall('GET', '/user/profile', { token });
  assert.equal(expired.status, 401);
  assert.equal(expired.body.error.code, 'INVALID_TOKEN');
});

test('helpers read mailed codes and pass the provider page', async () => {
  const sent = await apiCall('POST', '/auth/send-code', { body: { email: 'lee@example.com', purpose: 'register' } });
  assert.equal(sent.status, 200);
  const code = await readCode('lee@example.com');
  assert.match(code, /^\d{6}$/);
  await waitFor('the stand-in to print the code', () => service.output.includes(`lee@example.com (register): ${code}`));

  await passProviderPage('google', 'e2e-session-0001', 'kim@example.com');
  const poll = await apiCall('GET', '/auth/oauth-poll?session_id=e2e-session-0001');
  assert.equal(poll.body.data.status, 'completed');
  const verified = await apiCall('POST', '/auth/verify-web-login-token', { body: { token: poll.body.data.token } });
  assert.equal(verified.body.data.user.email, 'kim@example.com');
});

test('a state document that does not read is refused and changes nothing', async () => {
  await assert.rejects(setState({ accounts: [{ email: 'not an address' }] }), /accounts\[0\]\.email/);
  assert.equal((await readState()).accounts[0].email, 'kim@example.com');
});
