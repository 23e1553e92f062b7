// Appends the output version to a clip URL so a re-rendered file with the
// same path is fetched again.
export function versionedURL(url: string, version: number): string {
  if (!url || !version) return url;
  return `${url}${url.includes('?') ? '&' : '?'}v=${version}`;
}
