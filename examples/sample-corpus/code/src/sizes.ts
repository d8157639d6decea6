export type LockerSize = 1 | 2 | 3;

// The smallest locker size whose inner box holds a parcel of the given edge lengths (cm).
export function sizeFor(edges: number[]): LockerSize {
  const longest = Math.max(...edges);
  if (longest <= 30) return 1;
  if (longest <= 45) return 2;
  return 3;
}
