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

bool scan_escaped_blocks(StringBuffers& buffers, std::uint32_t p, ScannedString& out,
                         ParseError& error) noexcept {
  // The blocks start again at the string's first byte: the plain text before the first escape is
  // copied as the rest is, a block at a time.
  const std::uint8_t* src = buffers.padded + p + 1;
  char* const destination = buffers.unescaped;
  char* write = destination;
  bool ascii = true;
  for (;;) {
    // Every block is read inside the string or the padding after the input, and every store
    // writes no further past the text than UNESCAPED_SLACK allows, as the unescaped text is never
    // longer than the text read.
    const Block block = load(src);
    const std::uint64_t backslashes = equal_bits(block, '\\');
    // The block starts at a byte no backslash escapes; carry tells whether its last backslash
    // escapes the next block's first byte.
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
    write = pack_store(write, with_meanings(block, escaped, meaning), kept);
    ascii &= (high & before) == 0;
    if (stops == 0) {
      src += BLOCK;
      // A block without a backslash: in text whose escapes lie far apart, the blocks after it are
      // copied as they are up to the next backslash or quote, the way the plain text before the
      // first escape is.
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
    if (*src == '"') {
      out = {destination, static_cast<std::uint32_t>(write - destination), ascii};
      buffers.unescaped = write;
      return true;
    }
    // At a backslash: a \u escape, a faulty letter, or an escape the next block begins with. The
    // escapes that follow it at once are decoded here too: text written with every non-ASCII
    // character escaped holds runs of \u escapes, and a block begun at each would end at once.
    do {
      const std::uint32_t read =
          string_escapes::decode_escape(src, buffers.padded, write, ascii, error);
      if (read == 0) return false;
      src += read;
    } while (*src == '\\');
  }
}
