// The page's hosted-database client library pointed at the service's proxy, as the page
// points it: a select with filters, an insert, and a realtime channel with a broadcast
// between two clients. Prints one JSON line with what came back; exits non-zero on a
// failure or after 30 s.
//
//   SB_URL=http://127.0.0.1:PORT/api/norvu/sb ANON_KEY=... BACKEND_TOKEN=... node supabase_proxy_client.mjs
import { createClient } from '@supabase/supabase-js';
import ws from 'ws';

const { SB_URL, ANON_KEY, BACKEND_TOKEN } = process.env;
const watchdog = setTimeout(() => {
  console.error('timed out');
  process.exit(2);
}, 30000);

function client() {
  return createClient(SB_URL, ANON_KEY, {
    global: { headers: { 'X-Norvu-Phone-Token': BACKEND_TOKEN } },
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    // Node.js before 22 has no WebSocket of its own.
    realtime: { params: { token: BACKEND_TOKEN }, ...(typeof WebSocket === 'undefined' ? { transport: ws } : {}) },
  });
}

function subscribed(channel) {
  return new Promise((resolve, reject) => {
    channel.subscribe((status, err) => {
      if (status === 'SUBSCRIBED') resolve();
      else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT' || status === 'CLOSED')
        reject(new Error(`channel ${status}: ${err ? err.message : ''}`));
    });
  });
}

async function main() {
  const a = client();
  const b = client();
  const out = {};

  const inserted = await a
    .from('calls')
    .insert([
      { team: 'red', seconds: 30, caller: 'ann' },
      { team: 'red', seconds: 95, caller: 'bob' },
      { team: 'blue', seconds: 120, caller: 'cid' },
    ])
    .select();
  if (inserted.error) throw new Error(`insert: ${JSON.stringify(inserted.error)}`);
  out.inserted = inserted.data;

  const selected = await a
    .from('calls')
    .select('id,caller,seconds')
    .eq('team', 'red')
    .gt('seconds', 60)
    .order('id');
  if (selected.error) throw new Error(`select: ${JSON.stringify(selected.error)}`);
  out.selected = selected.data;

  const listener = b.channel('room-1', { config: { broadcast: { self: false } } });
  const received = new Promise((resolve) => {
    listener.on('broadcast', { event: 'hello' }, (message) => resolve(message.payload));
  });
  await subscribed(listener);
  const sender = a.channel('room-1', { config: { broadcast: { self: false, ack: true } } });
  await subscribed(sender);
  out.send = await sender.send({ type: 'broadcast', event: 'hello', payload: { n: 7, text: 'through the proxy' } });
  out.received = await received;

  await a.removeAllChannels();
  await b.removeAllChannels();
  console.log(JSON.stringify(out));
}

main().then(
  () => {
    clearTimeout(watchdog);
    process.exit(0);
  },
  (e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
  },
);
