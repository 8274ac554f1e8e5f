// Encrypted copies of the log files: every 30 s each "ai.log*" of
// /app/log/raw_log is encrypted (AES-256-CBC, a fresh 16-byte IV in front)
// into /run/log/enc_log under its name with "log" replaced by "enc", and that
// folder is copied to /mnt/log while the SD card is mounted.
//
// The key is the setting /app/cfg/keys/log.key: exactly 32 bytes (one
// trailing newline is dropped). Without it no encrypted copy is made.
#pragma once

// Starts the encryption thread (a running one is stopped first).
// 0, or the error of the thread start.
int init_encrypt(void);
// Stops the thread and waits for it (a pass in progress is finished). 0.
// Called by the housekeeping shut-down, and at the process's exit before
// OpenSSL's own clean-up.
int deinit_encrypt(void);
// The thread body.
void* encrypt_pthread(void* arg);

// Reads the key setting. 0 when it holds 32 bytes, else -1 (one WARNING).
int encrypt_key_load(void);

// One pass over /app/log/raw_log. 0, or 1 when the folder cannot be opened.
int log_file_encrypt_and_record(void);
// Replaces /mnt/log on the card with a copy of /run/log/enc_log, built beside
// it first so that a failed copy (card full) keeps the previous one. 0 / -1.
int encrypt_copy_to_card(void);
// Encrypts one regular file into output (replaced only on success). 0 / -1.
int encrypt_file_func(const char* input, const char* output);

// One AES-256-CBC pass with PKCS#7 padding; output needs length + 16 bytes.
// 0 / -1.
int encrypt(const unsigned char* plain, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* output, int* output_length);
int decrypt(const unsigned char* cipher, int length, const unsigned char* key, const unsigned char* iv,
            unsigned char* output, int* output_length);

// Replaces every occurrence of old_text in text, in place; text is a buffer
// of 1,024 bytes and the result is cut to fit it.
void replaceSubstring(char* text, const char* old_text, const char* new_text);
// 1 when text begins with prefix, else 0.
int starts_with(const char* text, const char* prefix);
