"""One-time pickup codes for locker doors."""
import secrets

MAX_ATTEMPTS = 3


def new_code() -> str:
    """A six-digit code, uniformly random."""
    return f"{secrets.randbelow(10**6):06d}"


def open_with_code(tx, locker_id: str, code: str) -> bool:
    """Marks the code used in the same transaction that opens the door (see BUG-231)."""
    row = tx.fetch_one("SELECT code, used FROM pickup_codes WHERE locker_id = %s FOR UPDATE", locker_id)
    if row is None or row.used or not secrets.compare_digest(row.code, code):
        return False
    tx.execute("UPDATE pickup_codes SET used = true WHERE locker_id = %s", locker_id)
    tx.execute("UPDATE lockers SET state = 'opening' WHERE id = %s", locker_id)
    return True
