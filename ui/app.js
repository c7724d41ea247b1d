// Voice path, filters, backups and update.
