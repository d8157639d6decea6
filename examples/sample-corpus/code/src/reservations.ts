import { Pool } from "pg";
import { LockerSize, sizeFor } from "./sizes";

// Reserves the smallest free locker that fits the parcel at one station; no value when none fits.
export async function reserveLocker(db: Pool, stationId: string, parcelCm: number[]): Promise<string | null> {
  const size: LockerSize = sizeFor(parcelCm);
  const result = await db.query(
    `SELECT id FROM lockers WHERE station_id = $1 AND size >= $2 AND state = 'free'
     ORDER BY size LIMIT 1 FOR UPDATE SKIP LOCKED`,
    [stationId, size],
  );
  if (result.rows.length === 0) return null;
  const lockerId: string = result.rows[0].id;
  await db.query(`UPDATE lockers SET state = 'reserved', reserved_at = now() WHERE id = $1`, [lockerId]);
  return lockerId;
}
