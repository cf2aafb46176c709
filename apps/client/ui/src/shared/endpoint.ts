// How an address is written where a port follows it: an IPv6 address goes in brackets ("[::1]:2222"),
// since otherwise its last group reads as the port ("2001:db8::1:2222"). Every "address:port" the page
// shows is written here.

export function addressBeforePort(address: string): string {
  return address.includes(":") ? `[${address}]` : address;
}

export function addressPort(address: string, port: number | string): string {
  return `${addressBeforePort(address)}:${port}`;
}

// "user@address:port".
export function userAddressPort(username: string, address: string, port: number | string): string {
  return `${username}@${addressPort(address, port)}`;
}
