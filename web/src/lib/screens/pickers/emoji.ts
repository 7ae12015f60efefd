// The emoji table of the pickers and of ":shortcode:" replacement in sent text.
//
// Usage:
//   QUICK_ACCESS, CATEGORIES              // what the picker shows
//   searchEmoji('heart')                  // categories with only the matching entries
//   replaceShortcodes('nice :fire:')      // "nice 🔥"

export interface EmojiEntry {
  code: string;
  emoji: string;
}

export interface EmojiCategory {
  name: string;
  icon: string;
  entries: EmojiEntry[];
}

const entries = (list: string): EmojiEntry[] =>
  list
    .trim()
    .split(/\s+/)
    .map((pair) => {
      const at = pair.indexOf('=');
      return { code: pair.slice(0, at), emoji: pair.slice(at + 1) };
    });

export const CATEGORIES: EmojiCategory[] = [
  {
    name: 'Smileys',
    icon: '😀',
    entries: entries(`
      grinning=😀 smiley=😃 smile=😄 grin=😁 laughing=😆 sweat_smile=😅 rofl=🤣 joy=😂 slightly_smiling_face=🙂
      upside_down_face=🙃 wink=😉 blush=😊 innocent=😇 smiling_face_with_hearts=🥰 heart_eyes=😍 star_struck=🤩
      kissing_heart=😘 yum=😋 stuck_out_tongue=😛 zany_face=🤪 money_mouth_face=🤑 hugs=🤗 thinking=🤔
      zipper_mouth_face=🤐 raised_eyebrow=🤨 neutral_face=😐 expressionless=😑 smirk=😏 unamused=😒 roll_eyes=🙄
      grimacing=😬 relieved=😌 pensive=😔 sleeping=😴 mask=😷 nerd_face=🤓 sunglasses=😎 partying_face=🥳
      confused=😕 worried=😟 cry=😢 sob=😭 scream=😱 angry=😠 rage=😡 skull=💀`)
  },
  {
    name: 'People',
    icon: '👋',
    entries: entries(`
      wave=👋 raised_hand=✋ ok_hand=👌 thumbsup=👍 thumbsdown=👎 clap=👏 raised_hands=🙌 pray=🙏 muscle=💪
      point_up=👆 point_down=👇 point_left=👈 point_right=👉 v=✌️ crossed_fingers=🤞 metal=🤘 call_me_hand=🤙
      handshake=🤝 writing_hand=✍️ eyes=👀 brain=🧠 facepalm=🤦`)
  },
  {
    name: 'Nature',
    icon: '🌿',
    entries: entries(`
      seedling=🌱 herb=🌿 four_leaf_clover=🍀 evergreen_tree=🌲 palm_tree=🌴 cactus=🌵 sunflower=🌻 rose=🌹
      cherry_blossom=🌸 mushroom=🍄 sun_with_face=🌞 full_moon=🌕 star=⭐ sparkles=✨ zap=⚡ fire=🔥 snowflake=❄️
      rainbow=🌈 ocean=🌊 dog=🐶 cat=🐱 fox_face=🦊`)
  },
  {
    name: 'Food',
    icon: '🍕',
    entries: entries(`
      pizza=🍕 hamburger=🍔 fries=🍟 hotdog=🌭 taco=🌮 burrito=🌯 sushi=🍣 ramen=🍜 spaghetti=🍝 bread=🍞
      cheese=🧀 egg=🥚 cookie=🍪 cake=🍰 doughnut=🍩 apple=🍎 avocado=🥑 coffee=☕ beer=🍺`)
  },
  {
    name: 'Activities',
    icon: '🎮',
    entries: entries(`
      video_game=🎮 joystick=🕹️ game_die=🎲 jigsaw=🧩 dart=🎯 bowling=🎳 soccer=⚽ basketball=🏀 football=🏈
      tennis=🎾 trophy=🏆 medal=🏅 art=🎨 guitar=🎸 microphone=🎤 headphones=🎧 tada=🎉`)
  },
  {
    name: 'Travel',
    icon: '🚀',
    entries: entries(`
      rocket=🚀 airplane=✈️ car=🚗 bike=🚲 train=🚆 ship=🚢 world_map=🗺️ mountain=⛰️ camping=🏕️
      beach_umbrella=🏖️ house=🏠 city_sunset=🌇 compass=🧭 tent=⛺`)
  },
  {
    name: 'Objects',
    icon: '💡',
    entries: entries(`
      bulb=💡 computer=💻 keyboard=⌨️ mouse_three_button=🖱️ iphone=📱 camera=📷 tv=📺 battery=🔋
      electric_plug=🔌 wrench=🔧 hammer=🔨 gear=⚙️ link=🔗 lock=🔒 key=🔑 bell=🔔 books=📚 pencil2=✏️ memo=📝
      package=📦 hourglass=⌛ gift=🎁`)
  },
  {
    name: 'Symbols',
    icon: '❤️',
    entries: entries(`
      heart=❤️ orange_heart=🧡 yellow_heart=💛 green_heart=💚 blue_heart=💙 purple_heart=💜 black_heart=🖤
      broken_heart=💔 sparkling_heart=💖 two_hearts=💕 hundred=💯 check=✅ x=❌ warning=⚠️ question=❓
      exclamation=❗ heavy_plus_sign=➕ recycle=♻️ infinity=♾️ sos=🆘 boom=💥 speech_balloon=💬`)
  }
];

/** Shortcode to emoji over every category entry (a later duplicate wins). */
export const SHORTCODES: ReadonlyMap<string, string> = new Map(
  CATEGORIES.flatMap((category) => category.entries.map((entry) => [entry.code, entry.emoji] as const))
);

const QUICK_CODES = `thumbsup joy heart fire tada sob eyes pray clap rofl heart_eyes thinking sweat_smile sunglasses
  skull hundred sparkles muscle wave ok_hand raised_hands smile wink scream partying_face check rocket thumbsdown`;

export const QUICK_ACCESS: EmojiEntry[] = QUICK_CODES.trim()
  .split(/\s+/)
  .map((code) => ({ code, emoji: SHORTCODES.get(code)! }));

/** Every category that has entries whose shortcode contains the search, with only those entries. */
export function searchEmoji(search: string): EmojiCategory[] {
  const needle = search.trim().toLowerCase();
  return CATEGORIES.map((category) => ({ ...category, entries: category.entries.filter((entry) => entry.code.includes(needle)) })).filter(
    (category) => category.entries.length > 0
  );
}

/** Every ":code:" naming a known emoji becomes that emoji; unknown codes stay as typed. */
export function replaceShortcodes(text: string): string {
  return text.replace(/:([a-z0-9_]+):/g, (whole, code: string) => SHORTCODES.get(code) ?? whole);
}
