// Isolation hook: intercepts every message from the front end before it reaches the host.
// It runs in a sandboxed frame of its own; the frame encrypts every message with AES-GCM afterwards.
// Kept minimal on purpose, to reduce the supply-chain attack surface: it hands each message on unchanged.
window.__TEZ_ISOLATION_HOOK__ = (payload) => payload;
