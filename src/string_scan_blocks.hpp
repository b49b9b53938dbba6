// The string scanner's part after a string's first escape, 64 bytes at a time, every short escape
// among them settled together, for the processors with vector instructions.
//
// In each block the bytes escaped by a backslash are found as the structural indexer finds them;
// their letters are translated all at once, put in their place, and the backslashes before them
// squeezed out. A block stops early at the string's closing quote, at a \u escape or a faulty
// letter (both decoded or reported one at a time), and at a backslash in its last byte, whose
// letter lies in the next block. So the loop's branches follow the blocks and the \u escapes, not
// each short escape, which in prose with quotes and line breaks come every few dozen bytes.
//
// Like escaped_bytes.hpp, this header opens no namespace and includes nothing. A variant's file
// includes it inside its own unnamed namespace and target region, after escaped_bytes.hpp and the
// definitions of its vector layer:
//   Block                         64 bytes in registers
//   load(src)                     the 64 bytes at src
//   store(write, block)           the 64 bytes at write
//   equal_bits(block, c)          a bit per byte equal to c
//   non_ascii_bits(block)         a bit per byte from 0x80 up
//   short_escapes(block, meaning) a bit per byte that is the letter of a short escape (never a
//                                 byte from 0x80), with what each such letter stands for put in
//                                 meaning
//   with_meanings(block, bits, m) the block with the bytes of the bits replaced by those of m
//   pack_store(write, text, bits) stores the bytes of the bits one after another at write, with at
//                                 most 64 bytes written, and returns the end of those kept
#pragma once

constexpr std::size_t BLOCK = 64;

bool scan_escaped_blocks(std::uint8_t* padded, std::uint32_t p, block16::PlainText head,
                         ScannedString& out, ParseError& error) noexcept {
  // The plain text before the first escape stays where it is; the blocks start at that escape's
  // backslash, which no backslash before it escapes.
  char* const text = reinterpret_cast<char*>(padded + p + 1);
  std::uint8_t* src = padded + p + 1 + head.length;
  char* write = text + head.length;
  bool ascii = head.ascii;
  for (;;) {
    // Every block is read inside the string or the padding after the input. A store at write
    // covers at most the bytes of the block read at src, which write never passes.
    const Block block = load(src);
    const std::uint64_t backslashes = equal_bits(block, '\\');
    // carry tells whether the block's last backslash escapes the next block's first byte.
    std::uint64_t carry = 0;
    const std::uint64_t escaped = escaped_bytes(backslashes, carry);
    const std::uint64_t high = non_ascii_bits(block);
    Block meaning;
    const std::uint64_t letters = short_escapes(block, meaning);
    // The escapes the block cannot settle stop it at their backslash: \u escapes and faulty
    // letters, and a backslash at the last byte that escapes the next block's first.
    const std::uint64_t stops =
        (equal_bits(block, '"') & ~escaped) | ((escaped & ~letters) >> 1) | (carry << (BLOCK - 1));
    // The bytes before the first stop (all of them when there is none).
    const std::uint64_t before = (stops & (0 - stops)) - 1;
    // Of those, all but the backslashes that escape a byte.
    const std::uint64_t kept = before & ~(escaped >> 1);
    const Block unescaped = with_meanings(block, escaped, meaning);
    ascii &= (high & before) == 0;
    if (stops == 0) {
      write = pack_store(write, unescaped, kept);
      src += BLOCK;
      // A block without a backslash: in text whose escapes lie far apart, the blocks after it are
      // moved as they are up to the next backslash or quote, as the unescaped text falls behind.
      if (backslashes == 0) {
        for (;;) {
          const Block plain = load(src);
          if ((equal_bits(plain, '\\') | equal_bits(plain, '"')) != 0) break;
          store(write, plain);
          ascii &= non_ascii_bits(plain) == 0;
          src += BLOCK;
          write += BLOCK;
        }
      }
      continue;
    }
    src += std::countr_zero(stops);
    if (write + BLOCK > reinterpret_cast<char*>(src)) {
      // The store may reach past the stop, over bytes still to be read (the closing quote and
      // what follows it, or the escape): they are held in a register across it and put back.
      // Once the unescaped text is a block behind, no store reaches them.
      const Block rest = load(src);
      write = pack_store(write, unescaped, kept);
      store(reinterpret_cast<char*>(src), rest);
    } else {
      write = pack_store(write, unescaped, kept);
    }
    if (*src == '"') {
      out = {text, static_cast<std::uint32_t>(write - text), ascii};
      return true;
    }
    // At a backslash: a \u escape, a faulty letter, or an escape the next block begins with. The
    // escapes that follow it at once are decoded here too: text written with every non-ASCII
    // character escaped holds runs of \u escapes, and a block begun at each would end at once.
    // An escape writes fewer bytes than it reads, and reads them all first.
    do {
      const std::uint32_t read = string_escapes::decode_escape(src, padded, write, ascii, error);
      if (read == 0) return false;
      src += read;
    } while (*src == '\\');
  }
}
