// The polite openers and closers a model wraps an answer in, as line beginnings (a line is
// matched trimmed, from its start), and the reasoning blocks removed whole.
const MARK = '[，,！!。.]';

export const OPENING_PHRASES: readonly RegExp[] = [
  new RegExp(`^好的${MARK}?\\s*(我来|让我|以下|下面|接下来)`),
  new RegExp(`^当然${MARK}?(可以|没问题|我来|我会)`),
  new RegExp(`^(没问题|您好|你好|嗨)${MARK}`),
  new RegExp(`^(好的|好呀|好啊|好)?${MARK}?(以下是|下面是)`),
  /^我已经(为你|帮你|给你)/,
  /^(根据|按照)(你的|您的)(要求|需求|指示|指令)[，,]/,
  /^(非常高兴|很高兴|乐意)(为你|帮你|给你)/,
];

export const CLOSING_PHRASES: readonly RegExp[] = [
  /^希望(这|以上|上面|本文|这篇|对你|能)/,
  /^如果(你|您)(有|还有|需要|觉得|想)/,
  /^(如有|若有)(任何|其他|更多)(问题|疑问|需要)/,
  /^(还有|如果还有)(什么|任何)(问题|疑问|需要)/,
  /^(以上就是|以上是|这就是)(我|全部|所有|本次)/,
  /^(祝你|祝您)(工作|生活|阅读|使用|写作)/,
  /^期待(你的|您的)(反馈|回复)/,
  /^(谢谢|感谢)(你的|您的)?(阅读|耐心|理解|信任)/,
  /^(请|如需)(随时|及时)(联系|告诉|告知|提出|反馈)/,
  /^如果(觉得|认为)(满意|不错|可以|好)/,
  /^-{3,}/,
];

export const REASONING_TAGS = ['think', 'thinking', '思考', '内部推理', 'reasoning', 'reflection'] as const;

// Lines scanned for openers at the start and for closers at the end.
export const OPENING_WINDOW = 5;
export const CLOSING_WINDOW = 8;
