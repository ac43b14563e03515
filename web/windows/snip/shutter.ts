// The camera-shutter click after a snip: a falling square tone and a burst of filtered noise.

interface SoundGlobal {
  __mobrelSnipAudioContext?: AudioContext;
  AudioContext?: typeof AudioContext;
  webkitAudioContext?: typeof AudioContext;
}

export function playShutterSound(): void {
  try {
    const g = globalThis as unknown as SoundGlobal;
    const Ctor = g.AudioContext ?? g.webkitAudioContext;
    if (!Ctor) return;
    const ctx = (g.__mobrelSnipAudioContext ??= new Ctor());
    if (ctx.state === 'suspended') void ctx.resume().catch(() => undefined);
    const t0 = ctx.currentTime + 0.008;

    const envelope = ctx.createGain();
    envelope.gain.setValueAtTime(0.0001, t0);
    envelope.gain.exponentialRampToValueAtTime(0.42, t0 + 0.012);
    envelope.gain.exponentialRampToValueAtTime(0.0001, t0 + 0.18);
    envelope.connect(ctx.destination);

    const tone = ctx.createOscillator();
    tone.type = 'square';
    tone.frequency.setValueAtTime(1100, t0);
    tone.frequency.exponentialRampToValueAtTime(330, t0 + 0.075);
    tone.connect(envelope);
    tone.start(t0);
    tone.stop(t0 + 0.1);

    const length = Math.floor(ctx.sampleRate * 0.09);
    const buffer = ctx.createBuffer(1, length, ctx.sampleRate);
    const samples = buffer.getChannelData(0);
    for (let i = 0; i < length; i++) samples[i] = (Math.random() * 2 - 1) * (1 - i / length);
    const noise = ctx.createBufferSource();
    noise.buffer = buffer;
    const filter = ctx.createBiquadFilter();
    filter.type = 'highpass';
    filter.frequency.value = 1400;
    noise.connect(filter);
    filter.connect(envelope);
    noise.start(t0 + 0.035, 0, 0.115);
    noise.stop(t0 + 0.15);

    setTimeout(() => {
      try {
        envelope.disconnect();
      } catch {
        // already gone
      }
    }, 260);
  } catch {
    // no sound, no complaint
  }
}
