// node's webdav package: a file written, locked and unlocked again through
// its own calls (it sends Lock-Token without angle brackets). Run in the
// folder the package was installed into; the URL of a share folder is the
// argument. Prints "locked TOKEN", then "unlocked" or "unlock failed STATUS".
import { createClient } from "webdav";

const client = createClient(process.argv[2]);
await client.putFileContents("/node.txt", "from node");
const lock = await client.lock("/node.txt");
console.log("locked " + lock.token);
try {
  await client.unlock("/node.txt", lock.token);
  console.log("unlocked");
} catch (e) {
  console.log("unlock failed " + (e.status ?? e.message));
  process.exitCode = 1;
}
