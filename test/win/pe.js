'use strict';
// Reads the names in a PE image's export table (the module file's exports
// as the Windows loader sees them), without any tool of the tool chain.

const fs = require('node:fs');

function exportedNames(file) {
  const image = fs.readFileSync(file);
  if (image.toString('latin1', 0, 2) !== 'MZ') throw new Error(`${file}: not a PE image`);
  const pe = image.readUInt32LE(0x3c);
  if (image.toString('latin1', pe, pe + 4) !== 'PE\0\0') throw new Error(`${file}: no PE signature`);
  const sectionCount = image.readUInt16LE(pe + 6);
  const optionalSize = image.readUInt16LE(pe + 20);
  const optional = pe + 24;
  const magic = image.readUInt16LE(optional);
  if (magic !== 0x20b) throw new Error(`${file}: not a PE32+ (64-bit) image`);
  // PE32+: the data directories start at offset 112; entry 0 is the export table.
  const exportRva = image.readUInt32LE(optional + 112);
  if (exportRva === 0) return [];

  const sections = [];
  for (let i = 0, at = optional + optionalSize; i < sectionCount; i++, at += 40) {
    sections.push({
      rva: image.readUInt32LE(at + 12),
      size: Math.max(image.readUInt32LE(at + 8), image.readUInt32LE(at + 16)),
      raw: image.readUInt32LE(at + 20),
    });
  }
  const offset = (rva) => {
    const section = sections.find((s) => rva >= s.rva && rva < s.rva + s.size);
    if (!section) throw new Error(`${file}: RVA 0x${rva.toString(16)} is in no section`);
    return rva - section.rva + section.raw;
  };
  const cString = (at) => image.toString('latin1', at, image.indexOf(0, at));

  const directory = offset(exportRva);
  const nameCount = image.readUInt32LE(directory + 24);
  const namePointers = offset(image.readUInt32LE(directory + 32));
  const names = [];
  for (let i = 0; i < nameCount; i++) names.push(cString(offset(image.readUInt32LE(namePointers + 4 * i))));
  return names;
}

module.exports = { exportedNames };
