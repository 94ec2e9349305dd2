// The page log: each call becomes a record of the host's log under
// "webview:{caller location}". Re-exported as they are, since the location is
// read a fixed number of frames above the level operation.
export { error, warn, info, debug } from "../shell/log";
