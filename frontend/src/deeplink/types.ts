/** One parsed deep link: the document to check out and the record it belongs to. */
export interface EditRequest {
  /** The attachment's id on the server. */
  id: string;
  /** The server the link came from, as the service wrote it. */
  host: string;
  coll: string;
  ref: string;
  /** "attachment" or "report"; other texts pass unchanged. */
  mode: string;
  address?: string;
  name?: string;
}
