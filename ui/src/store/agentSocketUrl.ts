/**
 * The agent's WebSocket address for a server address: the first "http" becomes "ws"
 * (so https gives wss), the first ":8082" becomes ":8083", and "/ws" is appended.
 * Nothing else is normalised: a trailing slash stays.
 */
export function agentSocketUrl(serverAddress: string): string {
  return serverAddress.replace('http', 'ws').replace(':8082', ':8083') + '/ws';
}
