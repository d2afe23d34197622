// 16-bit PCM WAV files.
const WAV_HEADER_BYTES = 44;

// A sample as 16-bit PCM before truncation: negative samples scale by 32768 and
// the rest by 32767, so both ends of the range are reachable and nothing wraps;
// NaN is 0.
function pcm16(s) {
  if (s < 0) {
    return s > -1 ? s * 32768 : -32768;
  }
  if (s < 1) {
    return s * 32767;
  }
  return s >= 1 ? 32767 : 0;
}

const IS_LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

export class WavFile {
  // One pass into a buffer of the final size (see pcm16 for the scaling).
  static encode16(audioBuffer) {
    const channels = audioBuffer.numberOfChannels;
    const frames = audioBuffer.length;
    const bytes = WavFile._withHeader(channels, audioBuffer.sampleRate, frames);
    const data = [];
    for (let c = 0; c < channels; c++) {
      data.push(audioBuffer.getChannelData(c));
    }
    if (IS_LITTLE_ENDIAN) {
      // Int16Array stores by truncation toward zero; offset 44 is aligned.
      const out = new Int16Array(bytes.buffer, WAV_HEADER_BYTES, frames * channels);
      for (let c = 0; c < channels; c++) {
        const samples = data[c];
        for (let i = 0, j = c; i < frames; i++, j += channels) {
          out[j] = pcm16(samples[i]);
        }
      }
    } else {
      const view = new DataView(bytes.buffer);
      for (let c = 0; c < channels; c++) {
        const samples = data[c];
        for (let i = 0; i < frames; i++) {
          const offset = WAV_HEADER_BYTES + (i * channels + c) * 2;
          view.setInt16(offset, Math.trunc(pcm16(samples[i])), true);
        }
      }
    }
    return bytes;
  }

  // A 16-bit PCM WAV of the final size with its 44-byte header written.
  static _withHeader(channels, sampleRate, frames) {
    const blockAlign = channels * 2;
    const dataSize = frames * blockAlign;
    const bytes = new Uint8Array(WAV_HEADER_BYTES + dataSize);
    const view = new DataView(bytes.buffer);
    const ascii = (offset, text) => {
      for (let i = 0; i < text.length; i++) {
        bytes[offset + i] = text.charCodeAt(i);
      }
    };
    ascii(0, "RIFF");
    view.setUint32(4, 36 + dataSize, true);
    ascii(8, "WAVE");
    ascii(12, "fmt ");
    view.setUint32(16, 16, true);
    view.setUint16(20, 1, true);
    view.setUint16(22, channels, true);
    view.setUint32(24, sampleRate, true);
    view.setUint32(28, sampleRate * blockAlign, true);
    view.setUint16(32, blockAlign, true);
    view.setUint16(34, 16, true);
    ascii(36, "data");
    view.setUint32(40, dataSize, true);
    return bytes;
  }
}
