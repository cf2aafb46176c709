// The line that says why the terminal takes no more input. A failure the session reported (a server that
// stopped answering, input that could not be delivered) is the account of its end, said as a failure; a
// plain end says how it ended, with the core's reason for it when the session's row carries one.

export interface ClosedBanner {
  text: string;
  failure: boolean;
}

export function closedBanner(stopMessage: string, failure: string, endedBecause?: string | null): ClosedBanner | null {
  if (failure) return { text: failure, failure: true };
  if (!stopMessage) return null;
  if (endedBecause && endedBecause !== stopMessage) return { text: `${stopMessage} ${endedBecause}`, failure: true };
  return { text: stopMessage, failure: false };
}
