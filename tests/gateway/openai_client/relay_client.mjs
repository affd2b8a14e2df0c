// Uses the gateway's relay the way users' tools do, through the official client library, and
// prints what it saw as one JSON line. Arguments: the relay's base URL and the local key.
import OpenAI from 'openai';

const [baseURL, apiKey] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 10_000 });
const messages = [{ role: 'user', content: 'hi' }];
const out = {};

const plain = await client.chat.completions.create({ model: 'orbitane', messages, temperature: 0.2 });
out.plain = plain.choices[0].message.content;

const stream = await client.chat.completions.create({ model: 'orbitane', messages, stream: true });
out.stream = [];
for await (const chunk of stream) out.stream.push(chunk.choices?.[0]?.delta?.content ?? null);

try {
  await new OpenAI({ baseURL, apiKey: 'wrong', maxRetries: 0 }).chat.completions.create({ model: 'orbitane', messages });
  out.wrong_key = 'accepted';
} catch (e) {
  out.wrong_key = e.status ?? String(e);
}

try {
  await client.chat.completions.create({ model: 'orbitane', messages });
  out.refused = 'accepted';
} catch (e) {
  out.refused = { status: e.status, message: e.message };
}

out.models = (await client.models.list()).data.map((m) => m.id);
console.log(JSON.stringify(out));
