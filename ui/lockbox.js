// Sealed backups: the settings in one password-locked file.
// Line ends of this file are CR LF.
